// Self-pipe for SIGINT and SIGTERM.
#include "programs/client/SignalPipe.h"

#include <QSocketNotifier>

#include <array>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Written by the signal handler, so a plain descriptor pair of the process.
int g_signalFds[2] = {-1, -1};

void OnSignal(int)
{
    const char byte = 1;
    // Nothing can be done about a full pipe: a stop is already pending then.
    [[maybe_unused]] const ssize_t written = write(g_signalFds[0], &byte, 1);
}

} // namespace

CSignalPipe::CSignalPipe() = default;

CSignalPipe::~CSignalPipe()
{
    notifier_.reset();
    if (g_signalFds[0] >= 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        close(g_signalFds[0]);
        close(g_signalFds[1]);
        g_signalFds[0] = g_signalFds[1] = -1;
    }
}

bool CSignalPipe::Install(std::function<void()> onSignal)
{
    if (g_signalFds[0] >= 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, g_signalFds) != 0)
        return false;
    onSignal_ = std::move(onSignal);
    notifier_ = std::make_unique<QSocketNotifier>(g_signalFds[1], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &CSignalPipe::OnReadable);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return true;
}

void CSignalPipe::OnReadable()
{
    std::array<char, 64> drain;
    while (read(g_signalFds[1], drain.data(), drain.size()) > 0) {
    }
    if (onSignal_)
        onSignal_();
}
