// A plain UDP endpoint on 127.0.0.1 for the relay tests (a tunnel user's media
// socket or a far RTP endpoint), and a bounded wait that runs the real Qt
// event loop so the relays hear their sockets through the engine's dispatch.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace mediatest {

using namespace std::chrono_literals;

inline uint32_t Loopback()
{
    return htonl(INADDR_LOOPBACK);
}

// Runs the event loop until done() holds or the deadline passes; returns done().
inline bool RunUntil(const std::function<bool()> &done, std::chrono::milliseconds deadline = 3000ms)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Runs the event loop for a fixed time (to let a datagram that must not
// arrive have its chance).
inline void RunFor(std::chrono::milliseconds span)
{
    RunUntil([] { return false; }, span);
}

class UdpPeer {
public:
    static constexpr size_t kMaxDatagram = 65536;

    UdpPeer()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = Loopback();
        ::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local);
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~UdpPeer() { ::close(fd_); }
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;

    int Port() const { return port_; }

    bool SendTo(int port, std::string_view bytes) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = Loopback();
        to.sin_port = htons(static_cast<uint16_t>(port));
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
               static_cast<ssize_t>(bytes.size());
    }

    // The next datagram, waiting with the event loop running; nullopt at the deadline.
    std::optional<std::string> Receive(std::chrono::milliseconds deadline = 3000ms, int *fromPort = nullptr)
    {
        std::optional<std::string> got;
        RunUntil(
            [&] {
                std::string buffer(kMaxDatagram, '\0');
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n =
                    ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
                if (n < 0)
                    return false;
                buffer.resize(static_cast<size_t>(n));
                got = std::move(buffer);
                if (fromPort != nullptr)
                    *fromPort = ntohs(from.sin_port);
                return true;
            },
            deadline);
        return got;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace mediatest
