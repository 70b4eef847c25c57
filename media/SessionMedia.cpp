// The relay step of one call and the recording of its legs from SDP.
#include "media/SessionMedia.h"

#include "crypt/DataCryptRTP.h"
#include "sip/ParseSIP.h"
#include "sip/ResolveAddress.h"

#include <array>

namespace {

constexpr int kUserDirection = 1;
// An envelope is the packet plus its head, raised to a multiple of 8; the
// longest packet we wrap fills the work area exactly.
constexpr int kEnvelopeArea = CDataCryptRTP::kWorkArea;
static_assert(CDataCryptRTP::kMaxPacket + CDataCryptRTP::kHead <= kEnvelopeArea);
static_assert((CDataCryptRTP::kMaxPacket + CDataCryptRTP::kHead) % 8 == 0);

// Leading "a.b.c.d" with four decimal parts of 1 to 3 digits, each at most
// 255, followed by nothing but white space. Returns the dotted part, or an
// empty view when the text is anything else (a host name, a TTL suffix, hex).
std::string_view DottedQuad(std::string_view text)
{
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return {};
            ++pos;
        }
        int value = 0;
        size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + (text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return {};
    }
    const size_t end = pos;
    for (; pos < text.size(); ++pos) {
        if (text[pos] != '\t' && text[pos] != '\r' && text[pos] != '\n' && text[pos] != '\v' && text[pos] != '\f')
            return {};
    }
    return text.substr(0, end);
}

} // namespace

void CSessionMedia::OnReceiveData(const char *data, int length, uint32_t ip, int port)
{
    idle = 0;
    if (data == nullptr || length <= 0)
        return;
    const CDataCryptRTP envelope;
    if (envelope.IsEncrypted(data, length)) {
        userIp = ip;
        userPort = port;
        if (!IsRemoteLearnt()) {
            Drop(DropReason::UnknownMediaLeg);
            return;
        }
        if (length > kEnvelopeArea)
            return;
        // The opening never yields more than the datagram carried.
        std::array<char, kEnvelopeArea> packet;
        int packetLength = 0;
        envelope.DecryptData(data, length, packet.data(), packetLength);
        if (packetLength > 0)
            SendTo(packet.data(), packetLength, remoteIp, remotePort);
        return;
    }

    if (length > CDataCryptRTP::kMaxPacket) {
        Drop(DropReason::MediaTooLong);
        return;
    }
    remoteIp = ip;
    remotePort = port;
    if (!IsUserLearnt()) {
        Drop(DropReason::UnknownMediaLeg);
        return;
    }
    std::array<char, kEnvelopeArea> wrapped;
    int wrappedLength = 0;
    envelope.EncryptData(data, length, wrapped.data(), wrappedLength);
    if (wrappedLength > 0)
        SendTo(wrapped.data(), wrappedLength, userIp, userPort);
}

int CSessionMedia::ProcessSDP(int direction, std::string_view text, std::string &output)
{
    const CParseSIP parser;
    std::string address;
    int port = 0;
    if (!parser.ParseSDP(text, address, port))
        return 0;

    const std::string_view dotted = DottedQuad(address);
    const bool fromUser = direction == kUserDirection;
    if (!dotted.empty()) {
        const uint32_t ip = ResolveAddress(std::string(dotted));
        (fromUser ? userIp : remoteIp) = ip;
        (fromUser ? userPort : remotePort) = port;
    }
    if (fromUser)
        return parser.ReplaceSDP(text, address, relayPort, output);
    return parser.ReplaceSDP(text, relayIp, relayPort, output);
}
