// Non-blocking UDP socket of the tunnel client.
#include "net/UdpSocket.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

CUdpSocket::~CUdpSocket()
{
    Close();
}

bool CUdpSocket::IsDescriptorShortage(int error)
{
    // ENOSPC comes from epoll when the user's watch limit is reached.
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == ENOSPC;
}

bool CUdpSocket::Open(uint32_t ip, int port, int bufferBytes, std::function<void()> onReadable)
{
    Close();
    openError_ = 0;
    if (port < 0 || port > 65535) {
        openError_ = EINVAL;
        return false;
    }
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd_ < 0) {
        openError_ = errno;
        return false;
    }
    if (bufferBytes > 0) {
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = ip;
    local.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t localSize = sizeof local;
    if (bind(fd_, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &localSize) != 0) {
        openError_ = errno;
        Close();
        return false;
    }
    localPort_ = ntohs(local.sin_port);
    onReadable_ = std::move(onReadable);
    errno = 0;
    if (!CDispatcher::Instance().Watch(fd_, this)) {
        openError_ = errno != 0 ? errno : EBADF;
        Close();
        return false;
    }
    return true;
}

bool CUdpSocket::Adopt(int fd, std::function<void()> onReadable)
{
    Close();
    if (fd < 0)
        return false;
    fd_ = fd;
    sockaddr_in local{};
    socklen_t localSize = sizeof local;
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &localSize) != 0 || local.sin_family != AF_INET) {
        Close();
        return false;
    }
    localPort_ = ntohs(local.sin_port);
    onReadable_ = std::move(onReadable);
    if (!CDispatcher::Instance().Watch(fd_, this)) {
        Close();
        return false;
    }
    return true;
}

void CUdpSocket::Close()
{
    if (fd_ < 0)
        return;
    CDispatcher::Instance().Unwatch(fd_);
    close(fd_);
    fd_ = -1;
    localPort_ = 0;
}

int CUdpSocket::ReceiveFrom(char *buffer, int size, uint32_t &ip, int &port)
{
    if (fd_ < 0 || size <= 0)
        return kNothingLeft;
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    ssize_t n;
    do {
        // MSG_TRUNC reports the datagram's real length, so an oversized one
        // is recognised instead of being handed on cut short.
        n = recvfrom(fd_, buffer, static_cast<size_t>(size), MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &fromSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return kNothingLeft;
    if (n == 0 || n > size || from.sin_family != AF_INET)
        return kSkipped;
    ip = from.sin_addr.s_addr;
    port = ntohs(from.sin_port);
    return static_cast<int>(n);
}

void CUdpSocket::SendTo(const char *data, int length, uint32_t ip, int port) const
{
    if (fd_ < 0 || length < 0 || port <= 0 || port > 65535)
        return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(static_cast<uint16_t>(port));
    sendto(fd_, data, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

void CUdpSocket::OnReadable()
{
    if (onReadable_)
        onReadable_();
}
