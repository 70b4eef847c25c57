// The SIP envelope: wrapping a text and opening a datagram. The intake and
// send steps of CDataCrypt live in engine/, its log writer in console/.
#include "crypt/DataCrypt.h"

#include "crypt/Blowfish.h"
#include "crypt/TunnelCipher.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr int kBlock = CBlowfish::kBlockSize;
// The prefix ends inside the third block, which also carries the first text
// bytes: that block is assembled locally, every later one maps text to
// datagram directly, so no call needs a work area of its own.
constexpr int kHead = 3 * kBlock;
constexpr int kTextInHead = kHead - CDataCrypt::kPrefix;
constexpr int kPrefixTailBlock = kHead - kBlock; // offset of the block holding prefix and text

static_assert(CDataCrypt::kPrefix == TunnelCipher::kPrefix);
static_assert(kTextInHead > 0 && kTextInHead < kBlock);
static_assert(CDataCrypt::kMinEnvelope == kPrefixTailBlock + 1, "the smallest envelope reaches the text block");
static_assert(CDataCrypt::kWorkArea % kBlock == 0);

const unsigned char *Bytes(const char *p)
{
    return reinterpret_cast<const unsigned char *>(p);
}

unsigned char *Bytes(char *p)
{
    return reinterpret_cast<unsigned char *>(p);
}

} // namespace

void CDataCrypt::EncryptData(const char *text, int length, char *output, int &outputLength) const
{
    if (length < 0 || length > kMaxText) {
        outputLength = 0;
        return;
    }
    std::array<unsigned char, kHead> head{};
    TunnelCipher::DrawPrefix(head.data());
    const int textInHead = std::min(length, kTextInHead);
    if (textInHead > 0)
        std::memcpy(head.data() + kPrefix, text, static_cast<std::size_t>(textInHead));

    const CBlowfish &cipher = TunnelCipher::Keyed();
    int total = cipher.Encode(head.data(), Bytes(output), kHead);
    if (length > textInHead)
        total += cipher.Encode(Bytes(text) + textInHead, Bytes(output) + kHead, length - textInHead);
    outputLength = total;
}

void CDataCrypt::DecryptData(const char *data, int length, char *output, int &outputLength) const
{
    if (length < kMinEnvelope || length > kWorkArea) {
        outputLength = 0;
        return;
    }
    // The two prefix-only blocks are never decrypted: the receiver ignores them.
    const CBlowfish &cipher = TunnelCipher::Keyed();
    std::array<unsigned char, kBlock> block{};
    cipher.Decode(Bytes(data) + kPrefixTailBlock, block.data(), std::min(length - kPrefixTailBlock, kBlock));
    std::memcpy(output, block.data() + (kPrefix - kPrefixTailBlock), kTextInHead);
    if (length > kHead)
        cipher.Decode(Bytes(data) + kHead, Bytes(output) + kTextInHead, length - kHead);
    outputLength = CBlowfish::GetOutputLength(length) - kPrefix;
}
