// The Blowfish block cipher (64-bit blocks, 16 rounds) and its ECB buffer mode.
#include "crypt/Blowfish.h"

#include "crypt/BlowfishTables.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

struct CBlowfish::Tables {
    std::array<std::uint32_t, kPWords> p;
    std::array<std::uint32_t, kSBoxWords> s;
};

namespace {

static_assert(CBlowfish::kRounds == 16, "the unrolled rounds below are written for 16");
static_assert(CBlowfish::kPWords == BlowfishTables::kPWords);
static_assert(CBlowfish::kSBoxWords == BlowfishTables::kSBoxWords);
static_assert(CBlowfish::kMaxLength % CBlowfish::kBlockSize == 0);

constexpr int kSBoxSize = 256;
constexpr int kHalfSize = 4;
constexpr int kLanes = CBlowfish::kParallelBlocks;
constexpr int kRun = kLanes * CBlowfish::kBlockSize;
using Lanes = std::array<std::uint32_t, kLanes>;
// Measured on x86-64: 4 lanes still leave the core waiting on each chain's
// loads, 8 keep it busy; more would only move more halves out of registers.
static_assert(kLanes >= 4 && kLanes <= 8);

// Each S-box is 256 words; S1 to S3 follow S0 at fixed offsets, so one base
// pointer serves all four lookups. The bytes are taken as 8-bit values, which
// the compiler maps onto plain byte moves.
inline std::uint32_t F(const std::uint32_t *s, std::uint32_t x)
{
    const std::uint32_t *s1 = s + kSBoxSize;
    const std::uint32_t *s2 = s + 2 * kSBoxSize;
    const std::uint32_t *s3 = s + 3 * kSBoxSize;
    return ((s[x >> 24] + s1[static_cast<std::uint8_t>(x >> 16)]) ^ s2[static_cast<std::uint8_t>(x >> 8)]) +
           s3[static_cast<std::uint8_t>(x)];
}

// The 16 rounds without the exchanges: the halves alternate roles instead.
inline void Encrypt(const std::uint32_t *p, const std::uint32_t *s, std::uint32_t &left, std::uint32_t &right)
{
    std::uint32_t l = left ^ p[0];
    std::uint32_t r = right;
    r ^= F(s, l) ^ p[1];
    l ^= F(s, r) ^ p[2];
    r ^= F(s, l) ^ p[3];
    l ^= F(s, r) ^ p[4];
    r ^= F(s, l) ^ p[5];
    l ^= F(s, r) ^ p[6];
    r ^= F(s, l) ^ p[7];
    l ^= F(s, r) ^ p[8];
    r ^= F(s, l) ^ p[9];
    l ^= F(s, r) ^ p[10];
    r ^= F(s, l) ^ p[11];
    l ^= F(s, r) ^ p[12];
    r ^= F(s, l) ^ p[13];
    l ^= F(s, r) ^ p[14];
    r ^= F(s, l) ^ p[15];
    l ^= F(s, r) ^ p[16];
    left = r ^ p[17];
    right = l;
}

inline void Decrypt(const std::uint32_t *p, const std::uint32_t *s, std::uint32_t &left, std::uint32_t &right)
{
    std::uint32_t l = left ^ p[17];
    std::uint32_t r = right;
    r ^= F(s, l) ^ p[16];
    l ^= F(s, r) ^ p[15];
    r ^= F(s, l) ^ p[14];
    l ^= F(s, r) ^ p[13];
    r ^= F(s, l) ^ p[12];
    l ^= F(s, r) ^ p[11];
    r ^= F(s, l) ^ p[10];
    l ^= F(s, r) ^ p[9];
    r ^= F(s, l) ^ p[8];
    l ^= F(s, r) ^ p[7];
    r ^= F(s, l) ^ p[6];
    l ^= F(s, r) ^ p[5];
    r ^= F(s, l) ^ p[4];
    l ^= F(s, r) ^ p[3];
    r ^= F(s, l) ^ p[2];
    l ^= F(s, r) ^ p[1];
    left = r ^ p[0];
    right = l;
}

// Block halves are little-endian whatever the host's order. On a little-
// endian host they are plain 4-byte copies (spelled so, since the compiler
// does not merge byte stores from many blocks at once); elsewhere the bytes
// are assembled one by one.
inline std::uint32_t LoadLE(const unsigned char *b)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t v;
        std::memcpy(&v, b, sizeof v);
        return v;
    } else {
        return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
    }
}

inline void StoreLE(std::uint32_t v, unsigned char *b)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(b, &v, sizeof v);
    } else {
        b[0] = static_cast<unsigned char>(v);
        b[1] = static_cast<unsigned char>(v >> 8);
        b[2] = static_cast<unsigned char>(v >> 16);
        b[3] = static_cast<unsigned char>(v >> 24);
    }
}

// Runs one block operation from in to out (which may be the same 8 bytes).
template <bool Decrypting>
inline void TransformBlock(const std::uint32_t *p, const std::uint32_t *s, const unsigned char *in, unsigned char *out)
{
    std::uint32_t l = LoadLE(in);
    std::uint32_t r = LoadLE(in + kHalfSize);
    if constexpr (Decrypting)
        Decrypt(p, s, l, r);
    else
        Encrypt(p, s, l, r);
    StoreLE(l, out);
    StoreLE(r, out + kHalfSize);
}

// Several independent blocks through the rounds side by side. One block's
// rounds form a single chain of dependent S-box loads, so the core idles
// waiting on each; with kLanes chains in flight their loads overlap. The
// subkeys run forwards to encrypt and backwards to decrypt.
template <bool Decrypting> inline void CipherLanes(const std::uint32_t *p, const std::uint32_t *s, Lanes &l, Lanes &r)
{
    const auto subkey = [p](int i) { return Decrypting ? p[CBlowfish::kPWords - 1 - i] : p[i]; };
    for (auto &x : l)
        x ^= subkey(0);
    for (int i = 1; i < CBlowfish::kPWords - 1; i += 2) {
        const std::uint32_t odd = subkey(i);
        const std::uint32_t even = subkey(i + 1);
        for (int j = 0; j < kLanes; ++j)
            r[j] ^= F(s, l[j]) ^ odd;
        for (int j = 0; j < kLanes; ++j)
            l[j] ^= F(s, r[j]) ^ even;
    }
    const std::uint32_t last = subkey(CBlowfish::kPWords - 1);
    for (int j = 0; j < kLanes; ++j) {
        const std::uint32_t t = l[j];
        l[j] = r[j] ^ last;
        r[j] = t;
    }
}

// kLanes consecutive blocks from in to out. Every block is loaded before any
// is stored, so in and out may be the same buffer.
template <bool Decrypting>
inline void TransformLanes(const std::uint32_t *p, const std::uint32_t *s, const unsigned char *in, unsigned char *out)
{
    Lanes l;
    Lanes r;
    for (int j = 0; j < kLanes; ++j) {
        l[j] = LoadLE(in + j * CBlowfish::kBlockSize);
        r[j] = LoadLE(in + j * CBlowfish::kBlockSize + kHalfSize);
    }
    CipherLanes<Decrypting>(p, s, l, r);
    for (int j = 0; j < kLanes; ++j) {
        StoreLE(l[j], out + j * CBlowfish::kBlockSize);
        StoreLE(r[j], out + j * CBlowfish::kBlockSize + kHalfSize);
    }
}

// ECB over length bytes: runs of kLanes blocks, the remaining whole blocks
// one at a time, and a short last block read into a zero-filled block so that
// no byte past input + length is touched.
template <bool Decrypting>
inline void TransformBuffer(const std::uint32_t *p, const std::uint32_t *s, const unsigned char *input,
                            unsigned char *output, int length)
{
    const int whole = length - length % CBlowfish::kBlockSize;
    int k = 0;
    for (; k + kRun <= whole; k += kRun)
        TransformLanes<Decrypting>(p, s, input + k, output + k);
    for (; k < whole; k += CBlowfish::kBlockSize)
        TransformBlock<Decrypting>(p, s, input + k, output + k);
    if (whole < length) {
        std::array<unsigned char, CBlowfish::kBlockSize> last{};
        std::memcpy(last.data(), input + whole, static_cast<std::size_t>(length - whole));
        TransformBlock<Decrypting>(p, s, last.data(), output + whole);
    }
}

} // namespace

CBlowfish::CBlowfish() : m_tables(std::make_unique<Tables>()) {}

CBlowfish::~CBlowfish() = default;

void CBlowfish::Initialize(const unsigned char *key, int keyLength)
{
    std::uint32_t *p = m_tables->p.data();
    std::uint32_t *s = m_tables->s.data();
    std::copy_n(BlowfishTables::kInitial.begin(), kPWords, p);
    std::copy_n(BlowfishTables::kInitial.begin() + kPWords, kSBoxWords, s);

    if (key != nullptr && keyLength >= 1) {
        int j = 0;
        for (int i = 0; i < kPWords; ++i) {
            std::uint32_t w = 0;
            for (int b = 0; b < kHalfSize; ++b) {
                w = w << 8 | key[j];
                j = (j + 1) % keyLength;
            }
            p[i] ^= w;
        }
    }

    std::uint32_t l = 0;
    std::uint32_t r = 0;
    for (int i = 0; i < kPWords; i += 2) {
        Encrypt(p, s, l, r);
        p[i] = l;
        p[i + 1] = r;
    }
    for (int i = 0; i < kSBoxWords; i += 2) {
        Encrypt(p, s, l, r);
        s[i] = l;
        s[i + 1] = r;
    }
}

void CBlowfish::EncryptBlock(std::uint32_t &left, std::uint32_t &right) const
{
    Encrypt(m_tables->p.data(), m_tables->s.data(), left, right);
}

void CBlowfish::DecryptBlock(std::uint32_t &left, std::uint32_t &right) const
{
    Decrypt(m_tables->p.data(), m_tables->s.data(), left, right);
}

int CBlowfish::GetOutputLength(int length)
{
    if (length < 0 || length > kMaxLength)
        return 0;
    return (length + kBlockSize - 1) / kBlockSize * kBlockSize;
}

int CBlowfish::Encode(const unsigned char *input, unsigned char *output, int length) const
{
    const int total = GetOutputLength(length);
    if (total == 0)
        return 0;
    TransformBuffer<false>(m_tables->p.data(), m_tables->s.data(), input, output, length);
    return total;
}

void CBlowfish::Decode(const unsigned char *input, unsigned char *output, int length) const
{
    if (GetOutputLength(length) == 0)
        return;
    TransformBuffer<true>(m_tables->p.data(), m_tables->s.data(), input, output, length);
}

std::span<const std::uint32_t, CBlowfish::kPWords> CBlowfish::PArray() const
{
    return std::span<const std::uint32_t, kPWords>(m_tables->p);
}

std::span<const std::uint32_t, CBlowfish::kSBoxWords> CBlowfish::SBoxes() const
{
    return std::span<const std::uint32_t, kSBoxWords>(m_tables->s);
}
