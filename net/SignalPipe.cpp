#include "net/SignalPipe.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The writing end, read by the handler: a plain descriptor of the process.
volatile sig_atomic_t g_signalWriteFd = -1;

extern "C" void OnStopSignal(int)
{
    const int savedErrno = errno;
    const int fd = g_signalWriteFd;
    if (fd >= 0) {
        const char byte = 1;
        // A full pair means a stop is already pending: nothing to add.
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
        g_signalWriteFd = -1;
    }
    notifier_.reset();
    for (const int fd : fds_)
        if (fd >= 0)
            close(fd);
}

bool CSignalPipe::Install(std::function<void()> onSignal)
{
    if (installed_ || g_signalWriteFd >= 0)
        return false;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0) {
        fds_[0] = fds_[1] = -1;
        return false;
    }
    onSignal_ = std::move(onSignal);
    notifier_ = std::make_unique<QSocketNotifier>(fds_[1], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &CSignalPipe::OnReadable);
    g_signalWriteFd = fds_[0];
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &oldInt_);
    sigaction(SIGTERM, &action, &oldTerm_);
    installed_ = true;
    return true;
}

void CSignalPipe::OnReadable()
{
    std::array<char, 64> drain;
    while (read(fds_[1], drain.data(), drain.size()) > 0) {
    }
    if (onSignal_)
        onSignal_();
}
