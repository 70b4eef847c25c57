// Brings SIGINT and SIGTERM onto the one engine thread: the signal handler
// only writes one byte to a socket pair whose reading end a QSocketNotifier
// watches, so the stop runs as an ordinary event. Serves headless mode and
// the tunnel client.
#pragma once

#include <QObject>

#include <csignal>
#include <functional>
#include <memory>

class QSocketNotifier;

class CSignalPipe : public QObject {
public:
    CSignalPipe();
    // Puts the previous handlers back.
    ~CSignalPipe() override;
    CSignalPipe(const CSignalPipe &) = delete;
    CSignalPipe &operator=(const CSignalPipe &) = delete;

    // Installs the handlers; onSignal runs on the loop once per wakeup after a
    // signal arrived. One instance per process. False when the pair cannot be
    // made or another instance is installed.
    bool Install(std::function<void()> onSignal);

private:
    void OnReadable();

    int fds_[2] = {-1, -1};
    bool installed_ = false;
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
    std::function<void()> onSignal_;
    std::unique_ptr<QSocketNotifier> notifier_;
};
