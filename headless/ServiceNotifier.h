// Tells a supervisor (systemd, through NOTIFY_SOCKET) how the service is:
// READY=1 once it serves, STATUS= with users, relays and rates every few
// seconds, WATCHDOG=1 at half the unit's WatchdogSec, STOPPING=1 when it
// stops. Does nothing without NOTIFY_SOCKET. Engine thread only.
#pragma once

#include <QObject>

#include <memory>
#include <string>

class CMainObject;
class QTimer;

class CServiceNotifier : public QObject {
public:
    static constexpr int kStatusPeriodMs = 5000;

    explicit CServiceNotifier(const CMainObject &engine);
    ~CServiceNotifier() override;

    // Sends READY=1 with the first STATUS= and starts the periodic messages.
    void Ready();
    // Sends STOPPING=1 and ends the periodic messages.
    void Stopping();
    // The status line: "users N, relays M, outbound X B/s, inbound Y B/s".
    std::string Status() const;

private:
    void Send(const std::string &state) const;

    const CMainObject &engine_;
    bool enabled_ = false;
    std::unique_ptr<QTimer> status_;
    std::unique_ptr<QTimer> watchdog_;
};
