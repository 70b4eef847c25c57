#include "engine/SocketListenUDP.h"

#include "engine/DataCrypt.h"
#include "engine/MainObject.h"
#include "engine/TaskWnd.h"

#include <fcntl.h>

#include <cerrno>

CSocketListenUDP::CSocketListenUDP() = default;

CSocketListenUDP::~CSocketListenUDP()
{
    CloseSocket();
}

int CSocketListenUDP::OpenSocket(const std::string &, int listenPort, CTaskWnd &window)
{
    CloseSocket();
    openError_ = 0;
    if (!window.IsCreated()) {
        openError_ = EINVAL;
        return 0;
    }
    // Bursts from many users queue in the kernel instead of being dropped;
    // a refusal of the buffer size only means smaller queues.
    const int port = static_cast<uint16_t>(listenPort);
    const auto notify = [&window] { window.OnSocketNotify(); };
    if (sharedFd_ >= 0) {
        // A copy, so that a stop closes only ours and a later start can take
        // the share again.
        const int copy = fcntl(sharedFd_, F_DUPFD_CLOEXEC, 0);
        if (copy < 0 || !socket_.Adopt(copy, notify)) {
            openError_ = copy < 0 ? errno : EINVAL;
            return 0;
        }
        if (socket_.LocalPort() != port) {
            CloseSocket();
            openError_ = EINVAL;
            return 0;
        }
        return 1;
    }
    if (!socket_.Open(0, port, kSocketBuffer, notify)) {
        openError_ = socket_.OpenError();
        return 0;
    }
    return 1;
}

void CSocketListenUDP::CloseSocket()
{
    socket_.Close();
}

int CSocketListenUDP::ReceiveFrom(char *buffer, int size, uint32_t &ip, int &port)
{
    const int n = socket_.ReceiveFrom(buffer, size, ip, port);
    return n > 0 ? n : -1;
}

void CSocketListenUDP::SendTo(const char *data, int length, uint32_t ip, int port)
{
    socket_.SendTo(data, length, ip, port);
}

void CSocketListenUDP::OnReceive()
{
    // Linux reports only the next datagram's size as "pending", so the
    // notification drains until the receive would block instead of counting
    // bytes; the socket reads up to a batch with one system call, and hands
    // each datagram on only after the one before has gone all the way. Each
    // is followed by a NUL in the socket's area; the intake reads no further.
    // A flood that arrives as fast as it is read must not hold the one thread:
    // after kMaxPerWakeup datagrams the relays and timers get their turn, and
    // the still-readable socket is dispatched again on the next wakeup.
    socket_.ReceiveEach(kMaxDatagram, kMaxPerWakeup, [this](const CDatagram &datagram) { return Hand(datagram); });
}

CUdpSocket::Next CSocketListenUDP::Hand(const CDatagram &datagram)
{
    // Nothing reaches an intake or router that is being released.
    CMainObject *engine = g_pMainObject;
    // A datagram of 10 bytes or fewer, or one too long, ends the draining;
    // what was read behind it is handed on at the next call.
    if (datagram.length < kMinDatagram) {
        if (engine != nullptr)
            engine->counters.Drop(datagram.length == CUdpSocket::kSkipped ? DropReason::Oversized
                                                                          : DropReason::TooShort);
        return CUdpSocket::Next::Stop;
    }
    if (engine != nullptr && engine->crypt && engine->router)
        engine->crypt->ReceiveData(datagram.data, datagram.length, datagram.ip, datagram.port);
    // The intake may have stopped the engine and closed this socket; the
    // socket notices that itself.
    return CUdpSocket::Next::More;
}

char *CSocketListenUDP::SendArea(int capacity)
{
    return CUdpSocket::SendArea(capacity);
}
