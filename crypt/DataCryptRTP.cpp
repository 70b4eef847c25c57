// The RTP envelope of a relay's user leg: testing, opening and wrapping.
#include "crypt/DataCryptRTP.h"

#include "crypt/Blowfish.h"
#include "crypt/TunnelCipher.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kBlock = CBlowfish::kBlockSize;
constexpr int kMagicOffset = TunnelCipher::kPrefix;
constexpr int kLengthOffset = kMagicOffset + 4;
constexpr std::array<unsigned char, 4> kMagic = {0x03, 0x17, 0x43, 0x21};
// Blocks are independent, so each operation decrypts only the blocks it reads:
// the magic lies in the block at 16, the length field and the first packet
// bytes in the block at 24; from 32 on the blocks carry packet bytes only.
constexpr int kMagicBlock = kMagicOffset - kMagicOffset % kBlock;
constexpr int kLengthBlock = kLengthOffset;
constexpr int kHeadBlocksEnd = kLengthBlock + kBlock;
constexpr int kPacketInHead = kHeadBlocksEnd - CDataCryptRTP::kHead;

static_assert(kMagicOffset + static_cast<int>(kMagic.size()) <= kMagicBlock + kBlock, "magic spans one block");
static_assert(kLengthBlock % kBlock == 0 && kLengthOffset + 4 == CDataCryptRTP::kHead);
static_assert(kPacketInHead > 0 && kPacketInHead < kBlock);

const unsigned char *Bytes(const char *p)
{
    return reinterpret_cast<const unsigned char *>(p);
}

unsigned char *Bytes(char *p)
{
    return reinterpret_cast<unsigned char *>(p);
}

// Decrypts the one block at offset of a datagram of length bytes (offset <
// length); bytes the datagram does not carry read as zero.
std::array<unsigned char, kBlock> OpenBlock(const CBlowfish &cipher, const char *data, int length, int offset)
{
    std::array<unsigned char, kBlock> block{};
    cipher.Decode(Bytes(data) + offset, block.data(), std::min(length - offset, kBlock));
    return block;
}

std::int32_t LoadLE32(const unsigned char *b)
{
    const std::uint32_t v =
        std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
    return static_cast<std::int32_t>(v);
}

void StoreLE32(std::int32_t value, unsigned char *b)
{
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<unsigned char>(v >> (8 * i));
}

} // namespace

int CDataCryptRTP::IsEncrypted(const char *data, int length) const
{
    if (length < kMagicOffset + static_cast<int>(kMagic.size()) || length > kWorkArea)
        return 0;
    const auto block = OpenBlock(TunnelCipher::Keyed(), data, length, kMagicBlock);
    return std::equal(kMagic.begin(), kMagic.end(), block.begin() + (kMagicOffset - kMagicBlock)) ? 1 : 0;
}

void CDataCryptRTP::DecryptData(const char *data, int length, char *output, int &outputLength) const
{
    if (length <= kHead) {
        outputLength = 0;
        return;
    }
    const CBlowfish &cipher = TunnelCipher::Keyed();
    const auto head = OpenBlock(cipher, data, length, kLengthBlock);
    // The field is the peer's claim: it may be negative or exceed what came.
    const std::int32_t claimed = LoadLE32(head.data());
    const int count = claimed <= 0 ? 0 : std::min(claimed, length - kHead);

    std::memcpy(output, head.data() + (kHead - kLengthBlock), static_cast<std::size_t>(std::min(count, kPacketInHead)));
    const int rest = count - kPacketInHead;
    if (rest > 0) {
        const int whole = rest - rest % kBlock;
        cipher.Decode(Bytes(data) + kHeadBlocksEnd, Bytes(output) + kPacketInHead, whole);
        if (whole < rest) {
            const auto last = OpenBlock(cipher, data, length, kHeadBlocksEnd + whole);
            std::memcpy(output + kPacketInHead + whole, last.data(), static_cast<std::size_t>(rest - whole));
        }
    }
    outputLength = count;
}

void CDataCryptRTP::EncryptData(const char *data, int length, char *output, int &outputLength) const
{
    if (length < 0 || length > kMaxPacket) {
        outputLength = 0;
        return;
    }
    std::array<unsigned char, kHeadBlocksEnd> head{};
    TunnelCipher::DrawPrefix(head.data());
    std::copy(kMagic.begin(), kMagic.end(), head.begin() + kMagicOffset);
    StoreLE32(length, head.data() + kLengthOffset);
    const int packetInHead = std::min(length, kPacketInHead);
    if (packetInHead > 0)
        std::memcpy(head.data() + kHead, data, static_cast<std::size_t>(packetInHead));

    const CBlowfish &cipher = TunnelCipher::Keyed();
    int total = cipher.Encode(head.data(), Bytes(output), kHeadBlocksEnd);
    if (length > packetInHead)
        total += cipher.Encode(Bytes(data) + packetInHead, Bytes(output) + kHeadBlocksEnd, length - packetInHead);
    outputLength = total;
}
