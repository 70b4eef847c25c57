// Brings SIGINT and SIGTERM (and, when asked, SIGHUP or others) onto the one engine
// thread: the signal handler only writes the signal's number as one byte to a
// socket pair whose reading end a QSocketNotifier watches, so the handling
// runs as an ordinary event. Serves headless mode and the tunnel client.
#pragma once

#include <QObject>

#include <array>
#include <csignal>
#include <cstddef>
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

    // Installs the handlers: onStop runs on the loop once per wakeup after
    // SIGINT or SIGTERM arrived; onHangUp, when given, once per wakeup after
    // SIGHUP (which otherwise keeps its default action). Unblocks the
    // signals it handles, so that one held back by a parent until now comes
    // in. One instance per process. False when the pair cannot be made or
    // another instance is installed.
    bool Install(std::function<void()> onStop, std::function<void()> onHangUp = {});
    // After Install: handler runs on the loop once per wakeup after signal
    // (below 32, not SIGINT, SIGTERM or SIGHUP) arrived; at most kMaxWatched
    // such signals. False when not installed, the signal is refused or the
    // room is used up.
    static constexpr std::size_t kMaxWatched = 4;
    bool Watch(int signal, std::function<void()> handler);

private:
    void OnReadable();

    int fds_[2] = {-1, -1};
    bool installed_ = false;
    bool hangUpInstalled_ = false;
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
    struct sigaction oldHup_ {};
    std::function<void()> onStop_;
    std::function<void()> onHangUp_;
    struct Watched {
        int signal = 0;
        std::function<void()> handler;
        struct sigaction old {};
    };
    std::array<Watched, kMaxWatched> watched_{};
    std::size_t watchedCount_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
};
