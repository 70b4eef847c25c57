#include "routing/SocketUserNameUDP.h"

#include "crypt/DataCrypt.h"
#include "engine/MainObject.h"
#include "routing/ProcessSIP.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

CSocketUserNameUDP::~CSocketUserNameUDP()
{
    CloseSocket();
}

bool CSocketUserNameUDP::OpenSocket(unsigned port)
{
    if (sock_ >= 0)
        CloseSocket();
    // Non-blocking from the start: a readiness that another reader already
    // consumed must never stall the engine's thread.
    sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock_ < 0)
        return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(sock_, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        CloseSocket();
        return false;
    }
    watched_ = CDispatcher::Instance().Watch(sock_, this);
    return true;
}

int CSocketUserNameUDP::CloseSocket()
{
    if (sock_ < 0)
        return 0;
    DrainNotifications();
    if (watched_) {
        CDispatcher::Instance().Unwatch(sock_);
        watched_ = false;
    }
    const int result = close(sock_);
    sock_ = -1;
    return result;
}

void CSocketUserNameUDP::DrainNotifications()
{
    // Only a socket that the loop watches has readiness that the loop would
    // still have delivered; what waits on it now goes the usual way.
    if (!watched_)
        return;
    for (int i = 0; i < kMaxDrainOnClose && sock_ >= 0 && ReceiveOne(); ++i) {
    }
}

void CSocketUserNameUDP::SendTo(const char *data, int length, uint32_t ip, unsigned port)
{
    // Address 0 stands for a SIP server whose name did not resolve. Linux
    // would deliver it to this very host; such a datagram is meant to be lost.
    if (sock_ < 0 || data == nullptr || length < 0 || ip == 0)
        return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = ip;
    sendto(sock_, data, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

int CSocketUserNameUDP::ReceiveFrom(char *buffer, int size, uint32_t &ip, unsigned &port)
{
    if (sock_ < 0 || buffer == nullptr || size < 0) {
        errno = EBADF;
        return -1;
    }
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n;
    do {
        // MSG_TRUNC reports the datagram's real length, so a datagram that
        // does not fit is recognised and dropped instead of handed on cut.
        n = recvfrom(sock_, buffer, static_cast<size_t>(size), MSG_TRUNC, reinterpret_cast<sockaddr *>(&from),
                     &fromLength);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    if (n > size) {
        errno = EMSGSIZE;
        return -1;
    }
    ip = from.sin_addr.s_addr;
    port = ntohs(from.sin_port);
    return static_cast<int>(n);
}

void CSocketUserNameUDP::OnReceive()
{
    ReceiveOne();
}

bool CSocketUserNameUDP::ReceiveOne()
{
    // Zero-filled and one byte larger than the largest receive, so the text
    // always ends in a NUL.
    std::array<char, kReceiveBuffer> buffer{};
    uint32_t ip = 0;
    unsigned port = 0;
    const int n = ReceiveFrom(buffer.data(), kMaxReceive, ip, port);
    if (n < 0)
        return errno == EMSGSIZE;
    if (n > 0)
        HandOn(buffer.data(), n, ip, port);
    return true;
}

void CSocketUserNameUDP::HandOn(const char *data, int length, uint32_t ip, unsigned port)
{
    CMainObject *engine = g_pMainObject;
    if (engine == nullptr || !engine->crypt || !engine->router)
        return;
    engine->crypt->ReceiveData(data, length, ip, static_cast<int>(port));
}

int CSocketUserNameUDP::LocalPort() const
{
    if (sock_ < 0)
        return 0;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(sock_, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}
