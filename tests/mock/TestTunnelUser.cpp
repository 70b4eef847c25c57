#include "mock/TestTunnelUser.h"

#include "crypt/DataCryptRTP.h"
#include "crypt/SipEnvelope.h"

#include <cstring>
#include <vector>

namespace {
constexpr size_t kRtpPadding = 8; // bytes; the envelope is raised to a multiple of 8
}

bool CTestTunnelUser::Send(std::string_view text) const
{
    return SendRaw(listenPort_, Wrap(text));
}

std::optional<std::string> CTestTunnelUser::Receive(std::chrono::milliseconds wait) const
{
    const std::optional<Datagram> got = ReceiveRaw(wait);
    if (!got)
        return std::nullopt;
    return Open(got->bytes);
}

std::string CTestTunnelUser::Wrap(std::string_view text)
{
    const CSipEnvelope crypt;
    // The output gets the envelope's whole work area. EncryptData reports through length how much
    // it filled, and only that much is returned.
    std::vector<char> out(static_cast<size_t>(CSipEnvelope::kWorkArea));
    int length = 0;
    crypt.EncryptData(text.data(), static_cast<int>(text.size()), out.data(), length);
    return {out.data(), static_cast<size_t>(length)};
}

std::optional<std::string> CTestTunnelUser::Open(std::string_view envelope)
{
    // Sizes below the envelope minimum or above the work area are refused before any decryption.
    if (envelope.size() < static_cast<size_t>(CSipEnvelope::kMinEnvelope) ||
        envelope.size() > static_cast<size_t>(CSipEnvelope::kWorkArea))
        return std::nullopt;
    const CSipEnvelope crypt;
    // One byte past the work area stays NUL, so strnlen below always stops inside the buffer. That
    // trims the zero fill, but it also cuts a text at an embedded NUL.
    std::vector<char> out(static_cast<size_t>(CSipEnvelope::kWorkArea) + 1, '\0');
    int length = 0;
    crypt.DecryptData(envelope.data(), static_cast<int>(envelope.size()), out.data(), length);
    if (length <= 0)
        return std::nullopt;
    return std::string(out.data(), strnlen(out.data(), static_cast<size_t>(length)));
}

std::string CTestTunnelUser::WrapRTP(std::string_view packet)
{
    const CDataCryptRTP crypt;
    // There is room for the packet, the cipher's head and up to kRtpPadding bytes of rounding. The
    // string is then shrunk to the length EncryptData reports.
    std::string envelope(packet.size() + CDataCryptRTP::kHead + kRtpPadding, '\0');
    int length = 0;
    crypt.EncryptData(packet.data(), static_cast<int>(packet.size()), envelope.data(), length);
    envelope.resize(static_cast<size_t>(length));
    return envelope;
}

std::optional<std::string> CTestTunnelUser::OpenRTP(std::string_view envelope)
{
    const CDataCryptRTP crypt;
    if (!crypt.IsEncrypted(envelope.data(), static_cast<int>(envelope.size())))
        return std::nullopt;
    // DecryptData gets the envelope's size as room, and the result is cut to the length it
    // reports.
    std::string packet(envelope.size(), '\0');
    int length = 0;
    crypt.DecryptData(envelope.data(), static_cast<int>(envelope.size()), packet.data(), length);
    packet.resize(static_cast<size_t>(length));
    return packet;
}

std::string CTestTunnelUser::MakeRequest(std::string_view method, std::string_view fromUser, std::string_view toUser,
                                         std::string_view callID, int cseq) const
{
    const std::string port = std::to_string(Port());
    std::string text;
    text.append(method).append(" sip:").append(toUser).append("@127.0.0.1 SIP/2.0\r\n");
    // The branch is built from callID, so two requests with the same Call-ID also share a branch.
    text.append("Via: SIP/2.0/UDP 127.0.0.1:").append(port).append(";branch=z9hG4bK-").append(callID).append("\r\n");
    text.append("Max-Forwards: 70\r\n");
    text.append("From: <sip:").append(fromUser).append("@127.0.0.1>;tag=t-").append(fromUser).append("\r\n");
    text.append("To: <sip:").append(toUser).append("@127.0.0.1>\r\n");
    text.append("Call-ID: ").append(callID).append("\r\n");
    text.append("CSeq: ").append(std::to_string(cseq)).append(" ").append(method).append("\r\n");
    text.append("Contact: <sip:").append(fromUser).append("@127.0.0.1:").append(port).append(">\r\n");
    text.append("Content-Length: 0\r\n\r\n");
    return text;
}

std::string CTestTunnelUser::MakeRegister(std::string_view user, std::string_view callID, int cseq) const
{
    return MakeRequest("REGISTER", user, user, callID, cseq);
}
