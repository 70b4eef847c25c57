/*
 * Finds the source IPv4 address that the kernel's routing would give traffic towards a
 * destination. It connects a throwaway UDP socket, reads back the socket's bound name and closes
 * it, reporting errno on any failure.
 */
#include "net/LocalAddress.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

bool CLocalAddress::Towards(uint32_t ip, int port, uint32_t &address, int &error)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return false;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = ip;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    sockaddr_in own{};
    socklen_t length = sizeof own;
    // connect() on a datagram socket only picks the route and the source.
    const bool found = connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr *>(&own), &length) == 0;
    // Saved before close, which can overwrite errno.
    const int saved = errno;
    close(fd);
    if (!found) {
        error = saved;
        return false;
    }
    if (own.sin_addr.s_addr == 0) {
        error = EADDRNOTAVAIL;
        return false;
    }
    address = own.sin_addr.s_addr;
    return true;
}
