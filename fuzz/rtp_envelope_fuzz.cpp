// Tests and opens any datagram as an RTP envelope, whatever its length field
// says, checks that the one-decryption opening gives what the test and the
// opening give apart, and wraps and reopens it as a packet: exact-size buffers
// throughout.
#include "crypt/Blowfish.h"
#include "crypt/DataCryptRTP.h"
#include "crypt/TunnelCipher.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    if (size > static_cast<std::size_t>(CDataCryptRTP::kWorkArea) + 1)
        return 0;
    const auto *data = reinterpret_cast<const char *>(bytes);
    const int length = static_cast<int>(size);
    const CDataCryptRTP rtp;

    // The relay's road, but the opening runs even without the magic so that
    // random length fields (negative, zero, huge) reach it.
    const int enveloped = rtp.IsEncrypted(data, length);
    if (enveloped != 0 && enveloped != 1)
        std::abort();
    std::vector<char> opened(size);
    int openedLength = -1;
    rtp.DecryptData(data, length, opened.data(), openedLength);
    if (openedLength < 0 || openedLength > std::max(length - CDataCryptRTP::kHead, 0))
        std::abort();
    // However the opening splits the blocks into runs, it gives the packet
    // part of the whole datagram's decryption, as many bytes as the field says
    // within what came.
    if (length > CDataCryptRTP::kHead) {
        std::vector<unsigned char> plain(static_cast<std::size_t>(CBlowfish::GetOutputLength(length)));
        TunnelCipher::Keyed().Decode(bytes, plain.data(), length);
        std::uint32_t field = 0; // little-endian, just before the packet
        for (int i = 0; i < 4; ++i)
            field |= std::uint32_t{plain[CDataCryptRTP::kHead - 4 + i]} << (8 * i);
        if (openedLength != std::clamp(static_cast<std::int32_t>(field), 0, length - CDataCryptRTP::kHead) ||
            std::memcmp(opened.data(), plain.data() + CDataCryptRTP::kHead, static_cast<std::size_t>(openedLength)) !=
                0)
            std::abort();
    }

    // The relay's one-decryption road must give exactly the test, then the
    // opening on 1, and leave its outputs untouched on 0.
    constexpr char kUntouched = '#';
    std::vector<char> once(size, kUntouched);
    int onceLength = -1;
    const int openedOnce = rtp.Open(data, length, once.data(), onceLength);
    if (openedOnce != enveloped)
        std::abort();
    const int written = enveloped ? openedLength : 0;
    if (enveloped && (onceLength != openedLength ||
                      std::memcmp(once.data(), opened.data(), static_cast<std::size_t>(openedLength)) != 0))
        std::abort();
    if (!enveloped && onceLength != -1)
        std::abort();
    if (std::any_of(once.begin() + written, once.end(), [](char b) { return b != kUntouched; }))
        std::abort();

    std::vector<char> envelope(static_cast<std::size_t>(CBlowfish::GetOutputLength(length + CDataCryptRTP::kHead)));
    int envelopeLength = -1;
    rtp.EncryptData(data, length, envelope.data(), envelopeLength);
    if (length > CDataCryptRTP::kMaxPacket) {
        if (envelopeLength != 0)
            std::abort();
        return 0;
    }
    if (envelopeLength != static_cast<int>(envelope.size()) || rtp.IsEncrypted(envelope.data(), envelopeLength) != 1)
        std::abort();
    std::vector<char> packet(envelope.size());
    int packetLength = -1;
    rtp.DecryptData(envelope.data(), envelopeLength, packet.data(), packetLength);
    if (packetLength != length || (length > 0 && std::memcmp(packet.data(), data, size) != 0))
        std::abort();
    return 0;
}
