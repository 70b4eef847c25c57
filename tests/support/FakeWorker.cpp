// A stand-in for a worker in the supervisor's tests: it takes its place from
// the supervisor's variable ("INDEX,COUNT,LISTEN-FD,REPORT-FD"), reports as a
// running engine with one user every 100 ms, and on SIGTERM ends the way its
// first argument says:
//   quick     exits 0 at once;
//   slow MS   closes its line, then takes MS ms to exit 0 (a long teardown);
//   hang      closes its line and ignores SIGTERM; it gives up after 20 s
//             (exit 3), so that a supervisor that waits for it is seen to.
// Started as a reload's successor (SIP_TUNNEL_SERVER_RELOAD set), it never
// reports: a successor that does not come to serve.
#include "headless/EngineReport.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;

void OnTerm(int)
{
    g_stop = 1;
}

void SleepMs(long ms)
{
    timespec period{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&period, &period) != 0) {
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *place = std::getenv("SIP_TUNNEL_SERVER_WORKER");
    int index = 0;
    int count = 0;
    int listenFd = -1;
    int reportFd = -1;
    if (argc < 2 || place == nullptr || std::sscanf(place, "%d,%d,%d,%d", &index, &count, &listenFd, &reportFd) != 4)
        return 2;
    struct sigaction action {};
    action.sa_handler = OnTerm;
    sigaction(SIGTERM, &action, nullptr);
    // The supervisor keeps the stop signals blocked across exec until the
    // worker handles them.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);

    const std::string mode = argv[1];
    CEngineReport report;
    report.running = 1;
    report.users = 1;
    const bool successor = std::getenv("SIP_TUNNEL_SERVER_RELOAD") != nullptr;
    while (g_stop == 0) {
        if (!successor)
            send(reportFd, &report, sizeof report, MSG_DONTWAIT | MSG_NOSIGNAL);
        SleepMs(100);
    }
    if (mode == "quick")
        return 0;
    close(reportFd);
    if (mode == "slow") {
        SleepMs(argc > 2 ? std::atol(argv[2]) : 1000);
        return 0;
    }
    signal(SIGTERM, SIG_IGN);
    SleepMs(20000);
    return 3;
}
