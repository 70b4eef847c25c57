// What the fuzz targets that drive real sockets share: a loopback UDP socket
// standing for a peer (it sends, and what the server sends it waits in its
// queue), and the Qt application their event loop needs.
#pragma once

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace fuzzpeer {

inline constexpr size_t kLargestUdp = 65507; // bytes of payload over IPv4

struct CLoopbackEndpoint {
    CLoopbackEndpoint()
    {
        static constexpr int kBufferBytes = 4 * 1024 * 1024;
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof kBufferBytes);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local);
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
        port = ntohs(local.sin_port);
    }
    // Sends the whole datagram to 127.0.0.1:to; false when the kernel refuses.
    bool SendTo(int to, const char *data, size_t length) const
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(to));
        return sendto(fd, data, length, 0, reinterpret_cast<const sockaddr *>(&address), sizeof address) ==
               static_cast<ssize_t>(length);
    }
    // The next datagram waiting, false when none.
    bool Take(std::string &datagram) const
    {
        datagram.resize(kLargestUdp);
        const ssize_t n = recv(fd, datagram.data(), datagram.size(), 0);
        if (n < 0)
            return false;
        datagram.resize(static_cast<size_t>(n));
        return true;
    }
    int fd = -1;
    int port = 0;
};

// The application object of a fuzz target, made once; name is its argv[0].
inline std::unique_ptr<QCoreApplication> MakeApp(const char *name)
{
    static int argc = 1;
    static std::string program;
    static char *argv[] = {nullptr, nullptr};
    program = name;
    argv[0] = program.data();
    return std::make_unique<QCoreApplication>(argc, argv);
}

} // namespace fuzzpeer
