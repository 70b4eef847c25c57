// Helpers shared by the cipher tests: a freshly keyed reference cipher, exact-
// size heap buffers (so the sanitizer sees any byte read or written past the
// end) and the prefix the process generator yields for a given second.
#pragma once

#include "crypt/Blowfish.h"
#include "crypt/Random.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

namespace crypt_test {

inline constexpr std::string_view kTunnelKey = "9h3k7wpqnx2v5r8c&!*=";
inline constexpr int kPrefix = 20;
using Prefix = std::array<unsigned char, kPrefix>;

// What every envelope operation would build if it keyed its own object.
inline std::unique_ptr<CBlowfish> FreshTunnelCipher()
{
    auto cipher = std::make_unique<CBlowfish>();
    cipher->Initialize(reinterpret_cast<const unsigned char *>(kTunnelKey.data()), static_cast<int>(kTunnelKey.size()));
    return cipher;
}

// Decrypts every block of a whole envelope with a freshly keyed cipher.
inline std::vector<char> OpenWhole(const std::vector<char> &envelope)
{
    std::vector<char> plain(static_cast<std::size_t>(CBlowfish::GetOutputLength(static_cast<int>(envelope.size()))));
    FreshTunnelCipher()->Decode(reinterpret_cast<const unsigned char *>(envelope.data()),
                                reinterpret_cast<unsigned char *>(plain.data()), static_cast<int>(envelope.size()));
    return plain;
}

// Encrypts a whole plaintext (a multiple of 8 bytes) with a fresh cipher.
inline std::vector<char> SealWhole(const std::vector<char> &plain)
{
    std::vector<char> sealed(plain.size());
    FreshTunnelCipher()->Encode(reinterpret_cast<const unsigned char *>(plain.data()),
                                reinterpret_cast<unsigned char *>(sealed.data()), static_cast<int>(plain.size()));
    return sealed;
}

inline Prefix PrefixForSecond(std::time_t second)
{
    ProcessRandom::Seed(static_cast<std::uint32_t>(second));
    Prefix prefix{};
    for (auto &byte : prefix)
        byte = static_cast<unsigned char>(ProcessRandom::Draw());
    return prefix;
}

inline Prefix PrefixOf(const std::vector<char> &plain)
{
    Prefix prefix{};
    for (int i = 0; i < kPrefix; ++i)
        prefix[i] = static_cast<unsigned char>(plain[i]);
    return prefix;
}

// Bytes 0, 1, 2, ... (mod 251, so no period lines up with the blocks).
inline std::vector<char> Pattern(int length, int salt = 0)
{
    std::vector<char> bytes(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i + salt) % 251 + 1);
    return bytes;
}

} // namespace crypt_test
