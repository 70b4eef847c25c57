// The tunnel client's two SIP roads and its media step. From the phone: plain
// SIP in, SDP pointed at the call's media port, SIP envelope out to the tunnel
// server. From the server: envelope opened, SDP pointed at the same media
// port (the relay's address read from it first), plain SIP out to the phone.
#include "programs/client/TunnelClient.h"

#include "crypt/SipEnvelope.h"

#include <arpa/inet.h>
#include <cstring>
#include <vector>

namespace {

// Datagrams read per wakeup before the loop serves other sockets.
constexpr int kMaxPerWakeup = 64;
// Kernel buffers of both SIP sockets, so bursts from many phones queue.
constexpr int kSipSocketBuffer = 1000000;

static_assert(CSipEnvelope::kMaxDatagram < 64000, "a received text keeps room for its NUL");

// Only a dotted quad is taken from SDP: a name lookup would stall every
// call on the one thread, and traffic corrects a media address anyway.
uint32_t NumericAddress(const std::string &text)
{
    in_addr addr{};
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1)
        return 0;
    return addr.s_addr;
}

} // namespace

CTunnelClient::CTunnelClient(int sweepMs)
{
    sweepTimer_.setInterval(sweepMs);
    QObject::connect(&sweepTimer_, &QTimer::timeout, [this] { SweepMediaPorts(); });
}

CTunnelClient::~CTunnelClient()
{
    Stop();
}

bool CTunnelClient::Start(uint32_t serverIp, int serverPort, const std::string &localIp, int localPort)
{
    Stop();
    const uint32_t localAddress = NumericAddress(localIp);
    if (localAddress == 0 || serverPort <= 0 || serverPort > 65535)
        return false;
    if (!phoneSocket_.Open(localAddress, localPort, kSipSocketBuffer, [this] { OnPhoneReadable(); }) ||
        !serverSocket_.Open(0, 0, kSipSocketBuffer, [this] { OnServerReadable(); })) {
        Stop();
        return false;
    }
    serverIp_ = serverIp;
    serverPort_ = serverPort;
    localIp_ = localIp;
    sweepTimer_.start();
    return true;
}

void CTunnelClient::Stop()
{
    sweepTimer_.stop();
    phoneSocket_.Close();
    serverSocket_.Close();
    mediaPorts_.clear();
    phoneIp_ = 0;
    phonePort_ = 0;
}

const CClientMediaPort *CTunnelClient::FindMediaPort(const std::string &callID) const
{
    const auto it = mediaPorts_.find(callID);
    return it == mediaPorts_.end() ? nullptr : it->second.get();
}

void CTunnelClient::SweepMediaPorts()
{
    // The table is not touched while it is being visited.
    std::vector<std::string> expired;
    for (const auto &[callID, port] : mediaPorts_) {
        if (port->SweepIdle())
            expired.push_back(callID);
    }
    for (const std::string &callID : expired)
        mediaPorts_.erase(callID);
}

void CTunnelClient::OnPhoneReadable()
{
    for (int i = 0; i < kMaxPerWakeup; ++i) {
        uint32_t ip = 0;
        int port = 0;
        const int n = phoneSocket_.ReceiveFrom(receiveBuffer_.data(), CSipEnvelope::kMaxDatagram, ip, port);
        if (n == CUdpSocket::kNothingLeft)
            return;
        if (n != CUdpSocket::kSkipped)
            FromPhone(receiveBuffer_.data(), n, ip, port);
    }
}

void CTunnelClient::OnServerReadable()
{
    for (int i = 0; i < kMaxPerWakeup; ++i) {
        uint32_t ip = 0;
        int port = 0;
        const int n = serverSocket_.ReceiveFrom(receiveBuffer_.data(), CSipEnvelope::kWorkArea, ip, port);
        if (n == CUdpSocket::kNothingLeft)
            return;
        if (n != CUdpSocket::kSkipped)
            FromServer(receiveBuffer_.data(), n, ip, port);
    }
}

void CTunnelClient::FromPhone(char *data, int length, uint32_t ip, int port)
{
    data[length] = '\0';
    // The phone speaks plain SIP only: anything whose first line does not
    // read as SIP (an envelope, a keep-alive, noise) goes nowhere.
    if (CSipEnvelope::IsEncrypted(data, length) != 0)
        return;
    const std::string_view text(data, strnlen(data, static_cast<std::size_t>(length)));
    if (text.empty())
        return;
    phoneIp_ = ip;
    phonePort_ = port;

    std::string rewritten;
    const std::string_view out = RewriteSDP(true, text, rewritten);
    // A rewrite may lengthen the text past what one envelope holds.
    if (out.size() > static_cast<std::size_t>(CSipEnvelope::kMaxText))
        return;
    const CSipEnvelope crypt;
    int envelopeLength = 0;
    crypt.EncryptData(out.data(), static_cast<int>(out.size()), envelopeBuffer_.data(), envelopeLength);
    if (envelopeLength > 0)
        serverSocket_.SendTo(envelopeBuffer_.data(), envelopeLength, serverIp_, serverPort_);
}

void CTunnelClient::FromServer(const char *data, int length, uint32_t ip, int port)
{
    // Envelopes are taken from the tunnel server's Listen Port only.
    if (ip != serverIp_ || port != serverPort_ || length < CSipEnvelope::kMinEnvelope)
        return;
    const CSipEnvelope crypt;
    int openedLength = 0;
    crypt.DecryptData(data, length, openedBuffer_.data(), openedLength);
    if (openedLength <= 0 || openedLength >= kSipBuffer)
        return;
    openedBuffer_[static_cast<std::size_t>(openedLength)] = '\0';
    // A wrong key or a damaged envelope opens to noise, which fails this test.
    if (CSipEnvelope::IsEncrypted(openedBuffer_.data(), openedLength) != 0)
        return;
    const std::string_view text(openedBuffer_.data(),
                                strnlen(openedBuffer_.data(), static_cast<std::size_t>(openedLength)));
    if (text.empty() || phoneIp_ == 0)
        return;

    std::string rewritten;
    const std::string_view out = RewriteSDP(false, text, rewritten);
    phoneSocket_.SendTo(out.data(), static_cast<int>(out.size()), phoneIp_, phonePort_);
}

std::string_view CTunnelClient::RewriteSDP(bool fromPhone, std::string_view text, std::string &rewritten)
{
    if (parser_.HasContent(text) == 0)
        return text;
    std::string callID;
    std::string address;
    int port = 0;
    if (parser_.GetCallID(text, callID) == 0 || parser_.ParseSDP(text, address, port) == 0)
        return text;
    CClientMediaPort *media = MediaPortFor(callID);
    if (media == nullptr)
        return text;

    const uint32_t ip = NumericAddress(address);
    if (fromPhone) {
        media->SetPhone(ip, port);
    } else {
        // A relay announced on a wildcard or unreadable address is reached
        // at the server itself.
        media->SetRelay(ip != 0 && ip != INADDR_ANY ? ip : serverIp_, port);
    }
    // Both sides are given this client's address and the call's port. A
    // partial rewrite is forwarded as far as it got, as the server does.
    parser_.ReplaceSDP(text, localIp_, media->Port(), rewritten);
    return rewritten.empty() ? text : std::string_view(rewritten);
}

CClientMediaPort *CTunnelClient::MediaPortFor(const std::string &callID)
{
    const auto it = mediaPorts_.find(callID);
    if (it != mediaPorts_.end())
        return it->second.get();
    if (mediaPorts_.size() >= static_cast<std::size_t>(kMaxMediaPorts))
        return nullptr;
    auto media = std::make_unique<CClientMediaPort>(counters_, serverIp_);
    if (!media->Open())
        return nullptr;
    return mediaPorts_.emplace(callID, std::move(media)).first->second.get();
}
