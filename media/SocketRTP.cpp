// The relay socket: port choice, opening, one-datagram reads and counted sends.
#include "media/SocketRTP.h"

#include "media/RelayPorts.h"

#include <array>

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

int CSocketRTP::OpenSocketOnPort(int port)
{
    CloseSocket();
    if (port < 1 || port > kMaxPort)
        return 0;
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
    // One byte more than the largest datagram, for the terminating NUL.
    std::array<char, kWorkArea + 1> area;
    uint32_t ip = 0;
    int port = 0;
    const int n = ReceiveFrom(area.data(), kWorkArea, ip, port);
    if (n <= 0)
        return;
    area[static_cast<size_t>(n)] = '\0';
    AddToCounter(counters_.bytesReceived, n);
    if (counters_.traffic != nullptr) {
        ++counters_.traffic->mediaPacketsReceived;
        counters_.traffic->mediaBytesReceived += static_cast<uint64_t>(n);
    }
    OnReceiveData(area.data(), n, ip, port);
}

void CSocketRTP::OnReceiveData(const char *, int, uint32_t, int) {}
