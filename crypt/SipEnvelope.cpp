// The SIP envelope: telling plain SIP from an envelope, wrapping a text and
// opening a datagram.
#include "crypt/SipEnvelope.h"

#include "crypt/Blowfish.h"
#include "crypt/TunnelCipher.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace {

constexpr int kBlock = CBlowfish::kBlockSize;
// The prefix ends inside the third block, which also carries the first text
// bytes: that block is assembled locally, every later one maps text to
// datagram directly, so no call needs a work area of its own.
constexpr int kHead = 3 * kBlock;
constexpr int kTextInHead = kHead - CSipEnvelope::kPrefix;
constexpr int kPrefixTailBlock = kHead - kBlock; // offset of the block holding prefix and text

static_assert(CSipEnvelope::kPrefix == TunnelCipher::kPrefix);
static_assert(kTextInHead > 0 && kTextInHead < kBlock);
static_assert(CSipEnvelope::kMinEnvelope == kPrefixTailBlock + 1, "the smallest envelope reaches the text block");
static_assert(CSipEnvelope::kWorkArea % kBlock == 0);

const unsigned char *Bytes(const char *p)
{
    return reinterpret_cast<const unsigned char *>(p);
}

unsigned char *Bytes(char *p)
{
    return reinterpret_cast<unsigned char *>(p);
}

constexpr std::string_view kSipVersion = "SIP/2.0";
constexpr std::string_view kLineEnd = "\r\n";

// The text of a C string handed with its length: up to the first NUL or the
// length, whichever comes first.
std::string_view TextOf(const char *data, size_t length)
{
    return {data, strnlen(data, length)};
}

} // namespace

void CSipEnvelope::EncryptData(const char *text, int length, char *output, int &outputLength) const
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

void CSipEnvelope::DecryptData(const char *data, int length, char *output, int &outputLength) const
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

// Plain SIP has "SIP/2.0" in its first line: at the end of a request line, at
// the start of a status line. Everything else is opened as an envelope, except
// an empty or all-zero datagram, which counts as (empty) plain SIP.
int CSipEnvelope::IsEncrypted(const char *data, int length)
{
    if (data == nullptr || length <= 0)
        return 0;
    const auto size = static_cast<size_t>(length);
    const std::string_view text = TextOf(data, size);
    if (text.empty()) {
        const bool allZero = std::all_of(data, data + size, [](char c) { return c == '\0'; });
        return allZero ? 0 : 1;
    }
    const size_t lineEnd = text.find(kLineEnd);
    if (lineEnd == std::string_view::npos)
        return 1;
    return text.substr(0, lineEnd).find(kSipVersion) != std::string_view::npos ? 0 : 1;
}
