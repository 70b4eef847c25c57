#include "net/SignalPipe.h"

#include <QSocketNotifier>

#include <signal.h>

#include <array>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The writing end, read by the handler: a plain descriptor of the process.
volatile sig_atomic_t g_signalWriteFd = -1;

extern "C" void OnSignal(int number)
{
    const int savedErrno = errno;
    const int fd = g_signalWriteFd;
    if (fd >= 0) {
        // Signal numbers of interest are below 32: one byte carries them.
        const auto byte = static_cast<char>(number);
        // A full pair means the loop has plenty to read already; a lost byte
        // can only repeat a signal that is still pending there.
        [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

CSignalPipe::CSignalPipe() = default;

CSignalPipe::~CSignalPipe()
{
    if (installed_) {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
        if (hangUpInstalled_)
            sigaction(SIGHUP, &oldHup_, nullptr);
        for (std::size_t i = 0; i < watchedCount_; ++i)
            sigaction(watched_[i].signal, &watched_[i].old, nullptr);
        g_signalWriteFd = -1;
    }
    notifier_.reset();
    for (const int fd : fds_)
        if (fd >= 0)
            close(fd);
}

bool CSignalPipe::Install(std::function<void()> onStop, std::function<void()> onHangUp)
{
    if (installed_ || g_signalWriteFd >= 0)
        return false;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0) {
        fds_[0] = fds_[1] = -1;
        return false;
    }
    onStop_ = std::move(onStop);
    onHangUp_ = std::move(onHangUp);
    notifier_ = std::make_unique<QSocketNotifier>(fds_[1], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &CSignalPipe::OnReadable);
    g_signalWriteFd = fds_[0];
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &oldInt_);
    sigaction(SIGTERM, &action, &oldTerm_);
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    if (onHangUp_) {
        sigaction(SIGHUP, &action, &oldHup_);
        hangUpInstalled_ = true;
        sigaddset(&handled, SIGHUP);
    }
    // A parent may have kept them blocked until now, so that one sent
    // before these handlers were in place waits for them (a worker's
    // supervisor does): a pending one is handled from here on.
    pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
    installed_ = true;
    return true;
}

bool CSignalPipe::Watch(int signal, std::function<void()> handler)
{
    if (!installed_ || watchedCount_ == watched_.size() || signal <= 0 || signal >= 32 || signal == SIGINT ||
        signal == SIGTERM || signal == SIGHUP || !handler)
        return false;
    for (std::size_t i = 0; i < watchedCount_; ++i)
        if (watched_[i].signal == signal)
            return false;
    Watched &slot = watched_[watchedCount_];
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(signal, &action, &slot.old) != 0)
        return false;
    slot.signal = signal;
    slot.handler = std::move(handler);
    ++watchedCount_;
    return true;
}

void CSignalPipe::OnReadable()
{
    bool stop = false;
    bool hangUp = false;
    std::array<bool, kMaxWatched> seen{};
    std::array<char, 64> drain;
    ssize_t n;
    while ((n = read(fds_[1], drain.data(), drain.size())) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            const int number = drain[static_cast<std::size_t>(i)];
            bool other = false;
            for (std::size_t w = 0; w < watchedCount_; ++w) {
                if (watched_[w].signal == number) {
                    seen[w] = true;
                    other = true;
                }
            }
            hangUp = hangUp || number == SIGHUP;
            stop = stop || (number != SIGHUP && !other);
        }
    }
    // A log reopened just before the stop still gets the stop's lines.
    if (hangUp && onHangUp_)
        onHangUp_();
    for (std::size_t w = 0; w < watchedCount_; ++w)
        if (seen[w])
            watched_[w].handler();
    if (stop && onStop_)
        onStop_();
}
