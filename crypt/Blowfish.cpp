// The Blowfish block cipher (64-bit blocks, 16 rounds) and its ECB buffer mode.
#include "crypt/Blowfish.h"

#include "crypt/BlowfishTables.h"

#include <algorithm>
#include <array>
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

// Each S-box is 256 words; S1 to S3 follow S0 at fixed offsets, so one base
// pointer serves all four lookups.
inline std::uint32_t F(const std::uint32_t *s, std::uint32_t x)
{
    return ((s[x >> 24] + s[kSBoxSize + ((x >> 16) & 0xFF)]) ^ s[2 * kSBoxSize + ((x >> 8) & 0xFF)]) +
           s[3 * kSBoxSize + (x & 0xFF)];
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

// Block halves are little-endian whatever the host's order; compilers turn
// these into single loads and stores on little-endian machines.
inline std::uint32_t LoadLE(const unsigned char *b)
{
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

inline void StoreLE(std::uint32_t v, unsigned char *b)
{
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
    b[2] = static_cast<unsigned char>(v >> 16);
    b[3] = static_cast<unsigned char>(v >> 24);
}

// Runs one block operation from in to out (which may be the same 8 bytes).
template <auto Cipher>
inline void TransformBlock(const std::uint32_t *p, const std::uint32_t *s, const unsigned char *in, unsigned char *out)
{
    std::uint32_t l = LoadLE(in);
    std::uint32_t r = LoadLE(in + kHalfSize);
    Cipher(p, s, l, r);
    StoreLE(l, out);
    StoreLE(r, out + kHalfSize);
}

// Two independent blocks in lockstep: each round of one block waits on its
// own previous round, so interleaving two gives the core work to overlap.
template <auto Cipher>
inline void TransformTwoBlocks(const std::uint32_t *p, const std::uint32_t *s, const unsigned char *in,
                               unsigned char *out)
{
    std::uint32_t l0 = LoadLE(in);
    std::uint32_t r0 = LoadLE(in + kHalfSize);
    std::uint32_t l1 = LoadLE(in + CBlowfish::kBlockSize);
    std::uint32_t r1 = LoadLE(in + CBlowfish::kBlockSize + kHalfSize);
    Cipher(p, s, l0, r0);
    Cipher(p, s, l1, r1);
    StoreLE(l0, out);
    StoreLE(r0, out + kHalfSize);
    StoreLE(l1, out + CBlowfish::kBlockSize);
    StoreLE(r1, out + CBlowfish::kBlockSize + kHalfSize);
}

// ECB over length bytes; a short last block is read into a zero-filled block
// so that no byte past input + length is touched.
template <auto Cipher>
inline void TransformBuffer(const std::uint32_t *p, const std::uint32_t *s, const unsigned char *input,
                            unsigned char *output, int length)
{
    constexpr int kPair = 2 * CBlowfish::kBlockSize;
    const int whole = length - length % CBlowfish::kBlockSize;
    int k = 0;
    for (; k + kPair <= whole; k += kPair)
        TransformTwoBlocks<Cipher>(p, s, input + k, output + k);
    for (; k < whole; k += CBlowfish::kBlockSize)
        TransformBlock<Cipher>(p, s, input + k, output + k);
    if (whole < length) {
        std::array<unsigned char, CBlowfish::kBlockSize> last{};
        std::memcpy(last.data(), input + whole, static_cast<std::size_t>(length - whole));
        TransformBlock<Cipher>(p, s, last.data(), output + whole);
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
    TransformBuffer<Encrypt>(m_tables->p.data(), m_tables->s.data(), input, output, length);
    return total;
}

void CBlowfish::Decode(const unsigned char *input, unsigned char *output, int length) const
{
    if (GetOutputLength(length) == 0)
        return;
    TransformBuffer<Decrypt>(m_tables->p.data(), m_tables->s.data(), input, output, length);
}

std::span<const std::uint32_t, CBlowfish::kPWords> CBlowfish::PArray() const
{
    return std::span<const std::uint32_t, kPWords>(m_tables->p);
}

std::span<const std::uint32_t, CBlowfish::kSBoxWords> CBlowfish::SBoxes() const
{
    return std::span<const std::uint32_t, kSBoxWords>(m_tables->s);
}
