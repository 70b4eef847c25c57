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
// Blocks are independent, so each operation decrypts only the blocks it reads.
// The magic lies in the block at 16, which is decrypted alone first: most
// datagrams that are no envelope cost that one block. An envelope's opening
// goes on with one run of blocks after it (length field, first packet bytes)
// into the same local area, and decrypts the rest of the packet straight into
// the output; no block is decrypted twice.
constexpr int kMagicBlock = kMagicOffset - kMagicOffset % kBlock;
constexpr int kFirstEnd = kMagicBlock + kBlock + TunnelCipher::kRun;
constexpr int kPacketInFirst = kFirstEnd - CDataCryptRTP::kHead;
// Plaintext from the magic's block to kFirstEnd; zero past the datagram's end.
using First = std::array<unsigned char, kFirstEnd - kMagicBlock>;

static_assert(kMagicOffset + static_cast<int>(kMagic.size()) <= kMagicBlock + kBlock, "magic spans one block");
static_assert(kLengthOffset + 4 == CDataCryptRTP::kHead);
static_assert(kPacketInFirst > 0 && kFirstEnd % kBlock == 0);

const unsigned char *Bytes(const char *p)
{
    return reinterpret_cast<const unsigned char *>(p);
}

unsigned char *Bytes(char *p)
{
    return reinterpret_cast<unsigned char *>(p);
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

// A datagram shorter than the magic's end, or longer than the work area,
// is never an envelope.
bool CanHoldMagic(int length)
{
    return length >= kMagicOffset + static_cast<int>(kMagic.size()) && length <= CDataCryptRTP::kWorkArea;
}

// The magic's block of first; data is at least kMagicBlock + 1 bytes long.
void OpenMagicBlock(const char *data, int length, First &first)
{
    TunnelCipher::Keyed().Decode(Bytes(data) + kMagicBlock, first.data(), std::min(length - kMagicBlock, kBlock));
}

// The rest of first, after its magic's block.
void OpenRestOfFirst(const char *data, int length, First &first)
{
    constexpr int from = kMagicBlock + kBlock;
    if (length > from)
        TunnelCipher::Keyed().Decode(Bytes(data) + from, first.data() + kBlock,
                                     std::min(length - from, TunnelCipher::kRun));
}

bool HasMagic(const First &first)
{
    return std::equal(kMagic.begin(), kMagic.end(), first.begin() + (kMagicOffset - kMagicBlock));
}

// The length field is the peer's claim: it may be negative or exceed what
// came. The count is bounded by the packet bytes the datagram carried.
int PacketCount(const First &first, int length)
{
    const std::int32_t claimed = LoadLE32(first.data() + (kLengthOffset - kMagicBlock));
    const int carried = length - CDataCryptRTP::kHead;
    return claimed <= 0 || carried <= 0 ? 0 : std::min(claimed, carried);
}

// Writes exactly count packet bytes: those of first, then the rest.
void CopyPacket(const First &first, const char *data, int length, char *output, int count)
{
    std::memcpy(output, first.data() + (CDataCryptRTP::kHead - kMagicBlock),
                static_cast<std::size_t>(std::min(count, kPacketInFirst)));
    if (count > kPacketInFirst)
        TunnelCipher::OpenRange(Bytes(data), length, kFirstEnd, CDataCryptRTP::kHead + count,
                                Bytes(output) + kPacketInFirst);
}

} // namespace

int CDataCryptRTP::IsEncrypted(const char *data, int length) const
{
    if (!CanHoldMagic(length))
        return 0;
    First first{};
    OpenMagicBlock(data, length, first);
    return HasMagic(first) ? 1 : 0;
}

void CDataCryptRTP::DecryptData(const char *data, int length, char *output, int &outputLength) const
{
    if (length <= kHead) {
        outputLength = 0;
        return;
    }
    First first{};
    OpenMagicBlock(data, length, first);
    OpenRestOfFirst(data, length, first);
    const int count = PacketCount(first, length);
    CopyPacket(first, data, length, output, count);
    outputLength = count;
}

int CDataCryptRTP::Open(const char *data, int length, char *output, int &outputLength) const
{
    if (!CanHoldMagic(length))
        return 0;
    First first{};
    OpenMagicBlock(data, length, first);
    if (!HasMagic(first))
        return 0;
    OpenRestOfFirst(data, length, first);
    const int count = PacketCount(first, length);
    CopyPacket(first, data, length, output, count);
    outputLength = count;
    return 1;
}

// The envelope is laid out in the output and encrypted there, so that the
// head blocks share the cipher's runs with the packet's.
void CDataCryptRTP::EncryptData(const char *data, int length, char *output, int &outputLength) const
{
    if (length < 0 || length > kMaxPacket) {
        outputLength = 0;
        return;
    }
    unsigned char *envelope = Bytes(output);
    TunnelCipher::DrawPrefix(envelope);
    std::copy(kMagic.begin(), kMagic.end(), envelope + kMagicOffset);
    StoreLE32(length, envelope + kLengthOffset);
    if (length > 0)
        std::memcpy(envelope + kHead, data, static_cast<std::size_t>(length));
    outputLength = TunnelCipher::Seal(envelope, kHead + length);
}
