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
// The prefix ends inside the block at 16, which also carries the first text
// bytes. An opening starts with the run of blocks from there, in a local area,
// and decrypts the rest of the text straight into the output; the two
// prefix-only blocks before it are never decrypted.
constexpr int kPrefixTailBlock = CSipEnvelope::kPrefix - CSipEnvelope::kPrefix % kBlock;
constexpr int kFirstRunEnd = kPrefixTailBlock + TunnelCipher::kRun;
constexpr int kTextInFirstRun = kFirstRunEnd - CSipEnvelope::kPrefix;

static_assert(CSipEnvelope::kPrefix == TunnelCipher::kPrefix);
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

// The envelope is laid out in the output and encrypted there, so that the
// prefix blocks share the cipher's runs with the text's.
void CSipEnvelope::EncryptData(const char *text, int length, char *output, int &outputLength) const
{
    if (length < 0 || length > kMaxText) {
        outputLength = 0;
        return;
    }
    TunnelCipher::DrawPrefix(Bytes(output));
    if (length > 0)
        std::memcpy(output + kPrefix, text, static_cast<std::size_t>(length));
    outputLength = TunnelCipher::Seal(Bytes(output), kPrefix + length);
}

void CSipEnvelope::DecryptData(const char *data, int length, char *output, int &outputLength) const
{
    if (length < kMinEnvelope || length > kWorkArea) {
        outputLength = 0;
        return;
    }
    const int opened = CBlowfish::GetOutputLength(length) - kPrefix;
    const auto first = TunnelCipher::OpenRun(Bytes(data), length, kPrefixTailBlock);
    const int inFirst = std::min(opened, kTextInFirstRun);
    std::memcpy(output, first.data() + (kPrefix - kPrefixTailBlock), static_cast<std::size_t>(inFirst));
    if (opened > inFirst)
        TunnelCipher::OpenRange(Bytes(data), length, kFirstRunEnd, kPrefix + opened, Bytes(output) + inFirst);
    outputLength = opened;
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
