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
// The prefix ends inside the block at 16, which also carries the first text
// bytes. An opening starts with the run of blocks from there, in a local area,
// and decrypts the rest of the text straight into the output; the two
// prefix-only blocks before it are never decrypted.
constexpr int kPrefixTailBlock = CDataCrypt::kPrefix - CDataCrypt::kPrefix % kBlock;
constexpr int kFirstRunEnd = kPrefixTailBlock + TunnelCipher::kRun;
constexpr int kTextInFirstRun = kFirstRunEnd - CDataCrypt::kPrefix;

static_assert(CDataCrypt::kPrefix == TunnelCipher::kPrefix);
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

// The envelope is laid out in the output and encrypted there, so that the
// prefix blocks share the cipher's runs with the text's.
void CDataCrypt::EncryptData(const char *text, int length, char *output, int &outputLength) const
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

void CDataCrypt::DecryptData(const char *data, int length, char *output, int &outputLength) const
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
