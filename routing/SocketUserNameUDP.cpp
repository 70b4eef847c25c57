#include "routing/SocketUserNameUDP.h"

#include <cerrno>

CSocketUserNameUDP::~CSocketUserNameUDP()
{
    CloseSocket();
}

bool CSocketUserNameUDP::OpenSocket(unsigned port)
{
    // Non-blocking from the start: a readiness that another reader already
    // consumed must never stall the engine's thread.
    return socket_.Open(0, static_cast<int>(port), 0, [this] { OnReceive(); });
}

bool CSocketUserNameUDP::Adopt(int fd)
{
    return socket_.Adopt(fd, [this] { OnReceive(); });
}

int CSocketUserNameUDP::CloseSocket()
{
    if (!socket_.IsOpen())
        return 0;
    DrainNotifications();
    socket_.Close();
    return 0;
}

void CSocketUserNameUDP::DrainNotifications()
{
    // What waits on the socket now is what the loop would still have
    // delivered; it goes the usual way.
    socket_.ReceiveEach(kMaxReceive, kMaxDrainOnClose, [this](const CDatagram &datagram) { return Hand(datagram); });
}

void CSocketUserNameUDP::SendTo(const char *data, int length, uint32_t ip, unsigned port)
{
    // Address 0 stands for a SIP server whose name did not resolve. Linux
    // would deliver it to this very host; such a datagram is meant to be lost.
    if (data == nullptr || ip == 0)
        return;
    socket_.SendTo(data, length, ip, static_cast<int>(port));
}

int CSocketUserNameUDP::ReceiveFrom(char *buffer, int size, uint32_t &ip, unsigned &port)
{
    if (!socket_.IsOpen() || buffer == nullptr || size < 0) {
        errno = EBADF;
        return -1;
    }
    int from = 0;
    const int n = socket_.ReceiveFrom(buffer, size, ip, from);
    if (n == CUdpSocket::kNothingLeft)
        return -1;
    if (n == CUdpSocket::kSkipped) {
        errno = EMSGSIZE;
        return -1;
    }
    port = static_cast<unsigned>(from);
    return n;
}

void CSocketUserNameUDP::OnReceive()
{
    socket_.ReceiveEach(kMaxReceive, kMaxPerWakeup, [this](const CDatagram &datagram) { return Hand(datagram); });
}

CUdpSocket::Next CSocketUserNameUDP::Hand(const CDatagram &datagram)
{
    // An empty datagram, or one of 8000 bytes or more, is consumed and lost.
    // Handing on may destroy this socket; nothing here touches it afterwards.
    if (datagram.length != CUdpSocket::kSkipped)
        HandOn(datagram.data, datagram.length, datagram.ip, static_cast<unsigned>(datagram.port));
    return CUdpSocket::Next::More;
}

void CSocketUserNameUDP::HandOn(const char *data, int length, uint32_t ip, unsigned port)
{
    if (handler_)
        handler_(data, length, ip, port, LocalPort());
}
