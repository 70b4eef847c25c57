// Tells a supervisor (systemd, through NOTIFY_SOCKET) how the service is:
// READY=1 once it serves, STATUS= with users, relays and rates every few
// seconds, WATCHDOG=1 at half the unit's WatchdogSec, STOPPING=1 when it
// stops. Does nothing without NOTIFY_SOCKET. Engine thread only.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <string>

class QTimer;

class CServiceNotifier : public QObject {
public:
    static constexpr int kStatusPeriodMs = 5000;

    // status gives the status line: "users N, relays M, outbound X B/s,
    // inbound Y B/s" (and the workers, when there are).
    explicit CServiceNotifier(std::function<std::string()> status);
    ~CServiceNotifier() override;

    // Sends READY=1 with the first STATUS= and starts the periodic messages.
    void Ready();
    // A reload: RELOADING=1 with MONOTONIC_USEC as it begins; the new
    // process says MAINPID=<its pid> with READY=1 once it serves (the unit
    // needs NotifyAccess=all for that), or the old one READY=1 with the
    // reason in STATUS= when the new one failed.
    void Reloading();
    void ReadyAfterReload();
    void ReloadFailed(const std::string &why);
    // Sends STOPPING=1 and ends the periodic messages.
    void Stopping();
    std::string Status() const { return status_ ? status_() : std::string(); }

private:
    void Send(const std::string &state) const;
    // READY=1 after first (lines ending in a newline), then as Ready.
    void ReadyWith(const std::string &first);

    std::function<std::string()> status_;
    bool enabled_ = false;
    std::unique_ptr<QTimer> statusTimer_;
    std::unique_ptr<QTimer> watchdog_;
};
