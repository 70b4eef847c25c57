// The tunnel key's one keyed cipher and the envelopes' random prefix.
#include "crypt/TunnelCipher.h"

#include "crypt/Blowfish.h"
#include "crypt/Random.h"

namespace TunnelCipher {

namespace {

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

} // namespace TunnelCipher
