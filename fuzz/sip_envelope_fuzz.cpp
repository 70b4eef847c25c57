// Opens any datagram as a SIP envelope, and wraps and reopens it as a text:
// every length must stay inside exact-size buffers, the opening must match a
// whole-datagram decryption and the round trip must hold.
#include "crypt/Blowfish.h"
#include "crypt/SipEnvelope.h"
#include "crypt/TunnelCipher.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    if (size > static_cast<std::size_t>(CSipEnvelope::kWorkArea) + 1)
        return 0;
    const auto *data = reinterpret_cast<const char *>(bytes);
    const int length = static_cast<int>(size);
    const CSipEnvelope crypt;

    // The intake's road: whatever arrives is opened into the documented room.
    std::vector<char> opened(static_cast<std::size_t>(CBlowfish::GetOutputLength(length)));
    int openedLength = -1;
    crypt.DecryptData(data, length, opened.data(), openedLength);
    const bool opens = length >= CSipEnvelope::kMinEnvelope && length <= CSipEnvelope::kWorkArea;
    if (openedLength != (opens ? CBlowfish::GetOutputLength(length) - CSipEnvelope::kPrefix : 0))
        std::abort();
    // However the opening splits the blocks into runs, it gives the text part
    // of the whole datagram's decryption.
    if (opens) {
        std::vector<unsigned char> plain(static_cast<std::size_t>(CBlowfish::GetOutputLength(length)));
        TunnelCipher::Keyed().Decode(bytes, plain.data(), length);
        if (std::memcmp(opened.data(), plain.data() + CSipEnvelope::kPrefix, static_cast<std::size_t>(openedLength)) !=
            0)
            std::abort();
    }

    // The send road: the same bytes as a text wrap and open back to themselves.
    std::vector<char> envelope(static_cast<std::size_t>(CBlowfish::GetOutputLength(length + CSipEnvelope::kPrefix)));
    int envelopeLength = -1;
    crypt.EncryptData(data, length, envelope.data(), envelopeLength);
    if (length > CSipEnvelope::kMaxText) {
        if (envelopeLength != 0)
            std::abort();
        return 0;
    }
    if (envelopeLength != static_cast<int>(envelope.size()))
        std::abort();
    std::vector<char> text(envelope.size() - CSipEnvelope::kPrefix);
    int textLength = -1;
    crypt.DecryptData(envelope.data(), envelopeLength, text.data(), textLength);
    if (textLength != static_cast<int>(text.size()) || (length > 0 && std::memcmp(text.data(), data, size) != 0))
        std::abort();
    return 0;
}
