// A plain UDP socket on 127.0.0.1, or another loopback address, (port chosen
// by the system) for test peers: sends raw bytes to 127.0.0.1 and waits for
// datagrams while running the Qt event loop.
#pragma once

#include "mock/TestLoop.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class CTestUdpSocket {
public:
    static constexpr int kLargest = 70000; // bytes; above any UDP payload

    struct Datagram {
        std::string bytes;
        uint32_t fromIp = 0; // network order
        int fromPort = 0;    // host order
    };

    // bindIp: the loopback address to send from (a stranger, say).
    explicit CTestUdpSocket(const char *bindIp = "127.0.0.1");
    virtual ~CTestUdpSocket();
    CTestUdpSocket(const CTestUdpSocket &) = delete;
    CTestUdpSocket &operator=(const CTestUdpSocket &) = delete;

    int Port() const { return port_; }
    int Fd() const { return fd_; }
    // 127.0.0.1 in network order.
    static uint32_t LoopbackIp();

    // Sends bytes as one datagram to 127.0.0.1:port; true when all went.
    bool SendRaw(int port, std::string_view bytes) const;
    // The next datagram, or nothing once wait has passed.
    std::optional<Datagram> ReceiveRaw(std::chrono::milliseconds wait = CTestLoop::kDefaultWait) const;
    // The next datagram's bytes alone, for checks that do not care who sent it.
    std::optional<std::string> ReceiveBytes(std::chrono::milliseconds wait = CTestLoop::kDefaultWait) const;
    // A datagram already waiting, without running the loop.
    std::optional<Datagram> TryReceiveRaw() const;
    // Throws away whatever is waiting.
    void Discard() const;

private:
    int fd_ = -1;
    int port_ = 0;
};
