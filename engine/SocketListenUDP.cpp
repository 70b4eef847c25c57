#include "engine/SocketListenUDP.h"

#include "engine/DataCrypt.h"
#include "engine/MainObject.h"
#include "engine/TaskWnd.h"

#include <fcntl.h>

#include <array>

CSocketListenUDP::CSocketListenUDP() = default;

CSocketListenUDP::~CSocketListenUDP()
{
    CloseSocket();
}

int CSocketListenUDP::OpenSocket(const std::string &, int listenPort, CTaskWnd &window)
{
    CloseSocket();
    if (!window.IsCreated())
        return 0;
    // Bursts from many users queue in the kernel instead of being dropped;
    // a refusal of the buffer size only means smaller queues.
    const int port = static_cast<uint16_t>(listenPort);
    const auto notify = [&window] { window.OnSocketNotify(); };
    if (sharedFd_ >= 0) {
        // A copy, so that a stop closes only ours and a later start can take
        // the share again.
        const int copy = fcntl(sharedFd_, F_DUPFD_CLOEXEC, 0);
        if (copy < 0 || !socket_.Adopt(copy, notify))
            return 0;
        if (socket_.LocalPort() != port) {
            CloseSocket();
            return 0;
        }
        return 1;
    }
    return socket_.Open(0, port, kSocketBuffer, notify) ? 1 : 0;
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
    // bytes. One byte more than the largest datagram keeps a NUL after it;
    // the intake reads no further than that NUL, so the area is not cleared.
    // A flood that arrives as fast as it is read must not hold the one thread:
    // after kMaxPerWakeup datagrams the relays and timers get their turn, and
    // the still-readable socket is dispatched again on the next wakeup.
    std::array<char, kBufferSize> buffer;
    for (int taken = 0; taken < kMaxPerWakeup; ++taken) {
        uint32_t ip = 0;
        int port = 0;
        const int n = socket_.ReceiveFrom(buffer.data(), kMaxDatagram, ip, port);
        if (n == CUdpSocket::kNothingLeft)
            return;
        // Nothing reaches an intake or router that is being released.
        CMainObject *engine = g_pMainObject;
        if (n < kMinDatagram) {
            if (engine != nullptr)
                engine->counters.Drop(n == CUdpSocket::kSkipped ? DropReason::Oversized : DropReason::TooShort);
            return;
        }
        buffer[static_cast<size_t>(n)] = '\0';
        if (engine == nullptr || !engine->crypt || !engine->router)
            continue;
        engine->crypt->ReceiveData(buffer.data(), n, ip, port);
        // The intake may have stopped the engine and closed this socket.
        if (!socket_.IsOpen())
            return;
    }
}
