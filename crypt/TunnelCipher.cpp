// The tunnel key's one keyed cipher, the envelopes' random prefix, and the
// block work the envelopes share.
#include "crypt/TunnelCipher.h"

#include "crypt/Random.h"

#include <algorithm>
#include <cstring>

namespace TunnelCipher {

namespace {

constexpr int kBlock = CBlowfish::kBlockSize;

// Blocks left after the last whole run of a buffer go through the cipher one
// at a time, each taking about a third of a whole run's time (measured). From
// half a run on they go instead as the tail of one more whole run that ends
// with the last of them and reaches back over blocks already done; ECB gives
// those the same bytes again, and only the new ones are kept.
constexpr int kFewestForTailRun = kRun / 2; // bytes

struct KeyedCipher {
    KeyedCipher() { cipher.Initialize(kKey.data(), static_cast<int>(kKey.size())); }
    CBlowfish cipher;
};

} // namespace

const CBlowfish &Keyed()
{
    static const KeyedCipher keyed;
    return keyed.cipher;
}

void DrawPrefix(unsigned char *prefix)
{
    ProcessRandom::SeedWithTime();
    for (int i = 0; i < kPrefix; ++i)
        prefix[i] = static_cast<unsigned char>(ProcessRandom::Draw());
}

// The tail run's plaintext is copied out before the runs before it are
// encrypted in place.
int Seal(unsigned char *envelope, int length)
{
    const CBlowfish &cipher = Keyed();
    const int total = CBlowfish::GetOutputLength(length);
    const int inRuns = total / kRun * kRun;
    if (inRuns == 0 || total - inRuns < kFewestForTailRun)
        return cipher.Encode(envelope, envelope, length);

    const int tailStart = total - kRun;
    Run tail{};
    std::memcpy(tail.data(), envelope + tailStart, static_cast<std::size_t>(length - tailStart));
    cipher.Encode(envelope, envelope, inRuns);
    cipher.Encode(tail.data(), tail.data(), kRun);
    std::memcpy(envelope + inRuns, tail.data() + (inRuns - tailStart), static_cast<std::size_t>(total - inRuns));
    return total;
}

Run OpenRun(const unsigned char *data, int length, int offset)
{
    Run run{};
    Keyed().Decode(data + offset, run.data(), std::min(length - offset, kRun));
    return run;
}

// Blocks that end by to go straight to out; a block that to cuts short is
// opened in a local block, or in the tail run.
void OpenRange(const unsigned char *data, int length, int from, int to, unsigned char *out)
{
    const CBlowfish &cipher = Keyed();
    const int wholeEnd = to - to % kBlock;
    const int blocksEnd = CBlowfish::GetOutputLength(to);
    const int inRuns = (wholeEnd - from) / kRun * kRun;
    const int done = from + inRuns;
    if (blocksEnd - done >= kFewestForTailRun && blocksEnd >= kRun) {
        if (inRuns > 0)
            cipher.Decode(data + from, out, std::min(inRuns, length - from));
        const int tailStart = blocksEnd - kRun;
        const Run tail = OpenRun(data, length, tailStart);
        std::memcpy(out + inRuns, tail.data() + (done - tailStart), static_cast<std::size_t>(to - done));
        return;
    }
    if (wholeEnd > from)
        cipher.Decode(data + from, out, std::min(wholeEnd, length) - from);
    if (wholeEnd < to) {
        std::array<unsigned char, kBlock> last{};
        cipher.Decode(data + wholeEnd, last.data(), std::min(length - wholeEnd, kBlock));
        std::memcpy(out + (wholeEnd - from), last.data(), static_cast<std::size_t>(to - wholeEnd));
    }
}

} // namespace TunnelCipher
