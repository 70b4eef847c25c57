#include "engine/SocketListenUDP.h"

#include "crypt/DataCrypt.h"
#include "engine/MainObject.h"
#include "engine/TaskWnd.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

CSocketListenUDP::CSocketListenUDP() = default;

CSocketListenUDP::~CSocketListenUDP()
{
    CloseSocket();
}

int CSocketListenUDP::OpenSocket(const std::string &, int listenPort, CTaskWnd &window)
{
    CloseSocket();
    sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sock < 0) {
        sock = -1;
        return 0;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(listenPort));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        CloseSocket();
        return 0;
    }
    // Bursts from many users queue in the kernel instead of being dropped;
    // a refusal only means smaller queues.
    const int size = kSocketBuffer;
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

    dest = sockaddr_in{};
    dest.sin_family = AF_INET;
    return window.WatchSocket(sock);
}

void CSocketListenUDP::CloseSocket()
{
    if (sock < 0)
        return;
    close(sock);
    sock = -1;
}

int CSocketListenUDP::ReceiveFrom(char *buffer, int size, uint32_t &ip, int &port)
{
    if (sock < 0 || size <= 0)
        return -1;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n;
    do {
        // MSG_TRUNC reports the datagram's real length, so one that does not
        // fit is recognised (and lost) instead of being handed on cut short.
        n = recvfrom(sock, buffer, static_cast<size_t>(size), MSG_TRUNC, reinterpret_cast<sockaddr *>(&from),
                     &fromLength);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || n > size)
        return -1;
    ip = from.sin_addr.s_addr;
    port = ntohs(from.sin_port);
    return static_cast<int>(n);
}

int CSocketListenUDP::SendTo(const char *data, int length, uint32_t ip, int port)
{
    if (sock < 0 || length < 0)
        return -1;
    dest.sin_port = htons(static_cast<uint16_t>(port));
    dest.sin_addr.s_addr = ip;
    return static_cast<int>(
        sendto(sock, data, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr *>(&dest), sizeof dest));
}

void CSocketListenUDP::OnReceive()
{
    // Linux reports only the next datagram's size as "pending", so the
    // notification drains until the receive would block instead of counting
    // bytes. One byte more than the largest datagram keeps a NUL after it;
    // the intake reads no further than that NUL, so the area is not cleared.
    // A flood that arrives as fast as it is read must not hold the one thread:
    // after kMaxPerWakeup datagrams the relays and timers get their turn, and
    // the still-readable socket is dispatched again on the next wakeup.
    std::array<char, kBufferSize> buffer;
    for (int taken = 0; taken < kMaxPerWakeup; ++taken) {
        uint32_t ip = 0;
        int port = 0;
        const int n = ReceiveFrom(buffer.data(), kMaxDatagram, ip, port);
        if (n < kMinDatagram)
            return;
        buffer[static_cast<size_t>(n)] = '\0';
        // Nothing reaches an intake or router that is being released.
        if (g_pMainObject == nullptr || !g_pMainObject->crypt || !g_pMainObject->router)
            continue;
        g_pMainObject->crypt->ReceiveData(buffer.data(), n, ip, port);
        // The intake may have stopped the engine and closed this socket.
        if (sock < 0)
            return;
    }
}

int CSocketListenUDP::LocalPort() const
{
    if (sock < 0)
        return 0;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}
