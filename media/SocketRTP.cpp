// The relay socket: port choice, opening, batched reads and counted sends.
#include "media/SocketRTP.h"

#include "media/RelayPorts.h"

#include <chrono>

namespace {

constexpr int kMaxPort = 65535;

// The rate counters are 32-bit figures that wrap; they keep growing while the
// engine is stopped (relays outlive a stop and nothing samples them then), so
// the sum must wrap rather than overflow.
void AddToCounter(int32_t *counter, int n)
{
    if (counter != nullptr)
        *counter = static_cast<int32_t>(static_cast<uint32_t>(*counter) + static_cast<uint32_t>(n));
}

} // namespace

CSocketRTP::~CSocketRTP()
{
    CloseSocket();
}

CSocketRTP::OpenResult CSocketRTP::OpenSocket(CRelayPorts &ports)
{
    CloseSocket();
    CRelayPorts::CWalk walk(ports);
    for (int port = walk.Next(); port != 0; port = walk.Next()) {
        if (OpenSocketOnPort(port)) {
            relayPort = port;
            ports.Hold(port);
            ports_ = &ports;
            return OpenResult::Opened;
        }
        // Another port would fail the same way: stop rather than walk the
        // whole range while the process is out of descriptors.
        if (CUdpSocket::IsDescriptorShortage(socket_.OpenError())) {
            if (counters_.traffic != nullptr)
                ++counters_.traffic->descriptorFailures;
            return OpenResult::NoDescriptor;
        }
    }
    if (counters_.traffic != nullptr)
        ++counters_.traffic->relayPortFailures;
    return OpenResult::NoFreePort;
}

bool CSocketRTP::AdoptSocket(int fd, CRelayPorts &ports)
{
    CloseSocket();
    socket_.SetBatchReads(CUdpSocket::BatchReads::WhenQueued);
    if (AdoptSocketWnd(fd) == 0)
        return false;
    relayPort = socket_.LocalPort();
    ports.Hold(relayPort);
    ports_ = &ports;
    return true;
}

int CSocketRTP::OpenSocketOnPort(int port)
{
    CloseSocket();
    if (port < 1 || port > kMaxPort)
        return 0;
    // A call's leg brings a packet every 20 ms or so: most readinesses find
    // one datagram, and batches pay only for a relay that falls behind.
    socket_.SetBatchReads(CUdpSocket::BatchReads::WhenQueued);
    return CreateSocketWnd(port);
}

void CSocketRTP::CloseSocket()
{
    DestroySocketWnd();
    if (ports_ != nullptr) {
        ports_->Release(relayPort);
        ports_ = nullptr;
    }
    relayPort = 0;
}

void CSocketRTP::SendTo(const char *data, int length, uint32_t ip, int port)
{
    if (length < 0)
        return;
    AddToCounter(counters_.bytesSent, length);
    if (counters_.traffic != nullptr) {
        ++counters_.traffic->mediaPacketsSent;
        counters_.traffic->mediaBytesSent += static_cast<uint64_t>(length);
    }
    socket_.SendTo(data, length, ip, port);
}

int CSocketRTP::ReceiveFrom(char *buffer, int size, uint32_t &ip, int &port)
{
    const int n = socket_.ReceiveFrom(buffer, size, ip, port);
    return n > 0 ? n : -1;
}

void CSocketRTP::OnReceive()
{
    arrivalUs_ = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    // A visit may close or destroy this relay (its owner's doing); the read
    // then ends at once and nothing here is touched again.
    socket_.ReceiveEach(kWorkArea, kMaxPerWakeup, [this](const CDatagram &datagram) {
        if (datagram.length == CUdpSocket::kSkipped)
            return CUdpSocket::Next::More;
        AddToCounter(counters_.bytesReceived, datagram.length);
        if (counters_.traffic != nullptr) {
            ++counters_.traffic->mediaPacketsReceived;
            counters_.traffic->mediaBytesReceived += static_cast<uint64_t>(datagram.length);
        }
        OnReceiveData(datagram.data, datagram.length, datagram.ip, datagram.port);
        return CUdpSocket::Next::More;
    });
}

char *CSocketRTP::SendArea(int capacity)
{
    return CUdpSocket::SendArea(capacity);
}

void CSocketRTP::OnReceiveData(const char *, int, uint32_t, int) {}
