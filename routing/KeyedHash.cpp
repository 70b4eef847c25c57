/*
 * Hashes byte strings with SipHash-2-4 under a 128-bit key that is drawn once per process.
 * ProcessKey gets the key from DrawKey and hands every caller the same one. Hash absorbs the text
 * eight bytes at a time, with two rounds per word, then a final word holding the leftover bytes
 * and the length, then runs four finishing rounds.
 */
#include "routing/KeyedHash.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>

namespace {

uint64_t Rotl(uint64_t x, int b)
{
    return (x << b) | (x >> (64 - b));
}

struct State {
    uint64_t v0, v1, v2, v3;

    void Round()
    {
        v0 += v1;
        v1 = Rotl(v1, 13);
        v1 ^= v0;
        v0 = Rotl(v0, 32);
        v2 += v3;
        v3 = Rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotl(v1, 17);
        v1 ^= v2;
        v2 = Rotl(v2, 32);
    }

    void Absorb(uint64_t m)
    {
        v3 ^= m;
        Round();
        Round();
        v0 ^= m;
    }
};

// Eight bytes as a little-endian word, whatever the host's byte order.
uint64_t LoadLittleEndian(const unsigned char *p, size_t n)
{
    uint64_t word = 0;
    for (size_t i = 0; i < n; ++i)
        word |= static_cast<uint64_t>(p[i]) << (8 * i);
    return word;
}

CKeyedHash::Key DrawKey()
{
    CKeyedHash::Key key{};
    unsigned char bytes[sizeof key];
    size_t got = 0;
    // getrandom may return fewer bytes than asked for, so the loop goes on from where it stopped;
    // an error or a zero return ends it and leaves the clock fallback below.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got == sizeof bytes) {
        std::memcpy(key.data(), bytes, sizeof bytes);
        return key;
    }
    // Without getrandom the hash stays sound, only guessable by someone who
    // knows when the process started and where its memory lies.
    const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    key[0] = now ^ reinterpret_cast<uintptr_t>(&key);
    key[1] = Rotl(now, 29) ^ reinterpret_cast<uintptr_t>(&DrawKey);
    return key;
}

} // namespace

const CKeyedHash::Key &CKeyedHash::ProcessKey()
{
    // A function-local static is initialised once, even across threads, so every hash in the
    // process uses the same key.
    static const Key key = DrawKey();
    return key;
}

uint64_t CKeyedHash::Hash(const Key &key, std::string_view bytes)
{
    State s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
            key[1] ^ 0x7465646279746573ULL};
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const size_t size = bytes.size();
    // whole is size rounded down to a multiple of eight: 11 bytes give one full word, then a last
    // word of 3 bytes with 11 in its top byte.
    const size_t whole = size - size % 8;
    for (size_t i = 0; i < whole; i += 8)
        s.Absorb(LoadLittleEndian(p + i, 8));
    s.Absorb(LoadLittleEndian(p + whole, size - whole) | (static_cast<uint64_t>(size & 0xFF) << 56));
    s.v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i)
        s.Round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
