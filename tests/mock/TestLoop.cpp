/*
 * Polls a condition between rounds of Qt event processing, sleeping briefly between rounds. It
 * also finds UDP ports by binding probe sockets and closing them again. The port answers are
 * snapshots: nothing is held after return, so another process may take a port before the caller
 * binds it.
 */
#include "mock/TestLoop.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <random>
#include <thread>
#include <vector>

namespace {
constexpr std::chrono::microseconds kIdleNap{500};
}

bool CTestLoop::PumpUntil(const std::function<bool()> &done, std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Events are processed before the first check, so work that is already queued can satisfy
        // the condition even with a zero wait.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // The short sleep keeps the poll from spinning a core between rounds.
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

bool CTestLoop::IsUdpPortFree(int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0;
    close(fd);
    return bound;
}

int CTestLoop::FreeUdpPortRange(int count)
{
    // Tests run in parallel processes: start each search somewhere else.
    static std::minstd_rand pick(static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(time(nullptr)));
    constexpr int kLow = 20000;
    constexpr int kHigh = 32000;
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Only even bases are drawn: (32000 - 20000) / 2 gives 6000 choices, and pick() % 6000 ==
        // 17, for example, gives base 20034.
        const int base = kLow + 2 * static_cast<int>(pick() % ((kHigh - kLow) / 2));
        std::vector<int> held;
        bool free = true;
        // Every socket of a candidate stays bound until the scan ends, so the whole range is held
        // together. The first bind that fails stops the scan, and the next attempt draws a new
        // base.
        for (int i = 0; i < count && free; ++i) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return 0;
            held.push_back(fd);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_ANY);
            local.sin_port = htons(static_cast<uint16_t>(base + i));
            free = bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0;
        }
        for (const int fd : held)
            close(fd);
        if (free)
            return base;
    }
    // After 200 failed draws the caller gets 0, the same answer FreeUdpPort gives when no socket
    // can be made.
    return 0;
}
