#include "mock/TestUdpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace {
constexpr int kSocketBuffer = 4 * 1024 * 1024; // bytes; bursts must not drop

sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}
} // namespace

CTestUdpSocket::CTestUdpSocket(const char *bindIp)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    sockaddr_in local = Loopback(0);
    // bindIp replaces the loopback address while the port stays 0 for the kernel to choose; port_
    // stays 0 if bind or getsockname fails.
    inet_pton(AF_INET, bindIp, &local.sin_addr);
    socklen_t length = sizeof local;
    if (bind(fd_, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &length) == 0)
        port_ = ntohs(local.sin_port);
}

CTestUdpSocket::~CTestUdpSocket()
{
    if (fd_ >= 0)
        close(fd_);
}

uint32_t CTestUdpSocket::LoopbackIp()
{
    return htonl(INADDR_LOOPBACK);
}

bool CTestUdpSocket::SendRaw(int port, std::string_view bytes) const
{
    const sockaddr_in to = Loopback(port);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

std::optional<CTestUdpSocket::Datagram> CTestUdpSocket::TryReceiveRaw() const
{
    std::vector<char> buffer(kLargest);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // On this non-blocking socket, recvfrom returns -1 when nothing is queued, which becomes
    // nothing here. A zero-length datagram still yields a Datagram with empty bytes.
    const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
    if (n < 0)
        return std::nullopt;
    return Datagram{std::string(buffer.data(), static_cast<size_t>(n)), from.sin_addr.s_addr, ntohs(from.sin_port)};
}

std::optional<CTestUdpSocket::Datagram> CTestUdpSocket::ReceiveRaw(std::chrono::milliseconds wait) const
{
    std::optional<Datagram> got;
    // Each attempt is stored in got, so the datagram that made the condition true is the one
    // returned.
    CTestLoop::PumpUntil([&] { return (got = TryReceiveRaw()).has_value(); }, wait);
    return got;
}

std::optional<std::string> CTestUdpSocket::ReceiveBytes(std::chrono::milliseconds wait) const
{
    std::optional<Datagram> got = ReceiveRaw(wait);
    if (!got)
        return std::nullopt;
    return std::move(got->bytes);
}

void CTestUdpSocket::Discard() const
{
    // Reads until the socket reports an empty queue, so datagrams that arrive during the drain are
    // discarded too.
    while (TryReceiveRaw()) {
    }
}
