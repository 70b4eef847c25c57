#include "mock/TestLoop.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {
constexpr std::chrono::microseconds kIdleNap{500};
}

bool CTestLoop::PumpUntil(const std::function<bool()> &done, std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kIdleNap);
    }
}

void CTestLoop::PumpFor(std::chrono::milliseconds period)
{
    PumpUntil([] { return false; }, period);
}

int CTestLoop::FreeUdpPort()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof local;
    int port = 0;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0)
        port = ntohs(local.sin_port);
    close(fd);
    return port;
}
