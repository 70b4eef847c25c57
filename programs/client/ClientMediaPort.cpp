// The client's mirror of the server's media relay: what opens as an RTP
// envelope came from the relay and goes to the phone opened; everything else
// came from the phone and goes to the relay wrapped.
#include "programs/client/ClientMediaPort.h"

#include "crypt/DataCryptRTP.h"

#include <array>

namespace {

// Datagrams read per wakeup before the loop serves other sockets.
constexpr int kMaxPerWakeup = 64;
// One byte more than the largest envelope, so an oversized datagram is seen.
constexpr int kReceiveSize = CDataCryptRTP::kWorkArea + 1;
constexpr int kBlock = 8;
// An envelope of the largest packet: 28-byte head plus packet, whole blocks.
constexpr int kEnvelopeSize = CDataCryptRTP::kWorkArea + kBlock;

bool ValidPort(int port)
{
    return port > 0 && port <= 65535;
}

} // namespace

bool CClientMediaPort::Open()
{
    return socket_.Open(0, 0, 0, [this] { OnReadable(); });
}

void CClientMediaPort::SetPhone(uint32_t ip, int port)
{
    if (ip == 0 || !ValidPort(port))
        return;
    phoneIp_ = ip;
    phonePort_ = port;
}

void CClientMediaPort::SetRelay(uint32_t ip, int port)
{
    if (ip == 0 || !ValidPort(port))
        return;
    relayIp_ = ip;
    relayPort_ = port;
}

bool CClientMediaPort::SweepIdle()
{
    if (idle_)
        return true;
    idle_ = true;
    return false;
}

void CClientMediaPort::OnReadable()
{
    std::array<char, kReceiveSize> buffer;
    for (int i = 0; i < kMaxPerWakeup; ++i) {
        uint32_t ip = 0;
        int port = 0;
        const int n = socket_.ReceiveFrom(buffer.data(), kReceiveSize, ip, port);
        if (n == CUdpSocket::kNothingLeft)
            return;
        if (n != CUdpSocket::kSkipped)
            OnDatagram(buffer.data(), n, ip, port);
    }
}

void CClientMediaPort::OnDatagram(const char *data, int length, uint32_t ip, int port)
{
    idle_ = false;
    const CDataCryptRTP crypt;
    std::array<char, kEnvelopeSize> out;
    int outLength = 0;
    if (crypt.IsEncrypted(data, length)) {
        if (ip != serverIp_ && ip != relayIp_) {
            ++counters_.strangerPackets;
            return;
        }
        relayIp_ = ip;
        relayPort_ = port;
        crypt.DecryptData(data, length, out.data(), outLength);
        if (outLength <= 0 || phoneIp_ == 0)
            return;
        socket_.SendTo(out.data(), outLength, phoneIp_, phonePort_);
        ++counters_.packetsToPhone;
        counters_.bytesToPhone += static_cast<uint64_t>(outLength);
        return;
    }
    if (phoneIp_ != 0 && ip != phoneIp_) {
        ++counters_.strangerPackets;
        return;
    }
    phoneIp_ = ip;
    phonePort_ = port;
    if (length > CDataCryptRTP::kMaxPacket || relayIp_ == 0)
        return;
    crypt.EncryptData(data, length, out.data(), outLength);
    if (outLength <= 0)
        return;
    socket_.SendTo(out.data(), outLength, relayIp_, relayPort_);
    ++counters_.packetsToServer;
    counters_.bytesToServer += static_cast<uint64_t>(outLength);
}
