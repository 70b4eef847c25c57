// Encode and Decode against the one-block operations: every length, both
// directions, unaligned and shared buffers. A block that went through a run
// of several must come out as if it had gone alone.
#include "crypt/Blowfish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kBlock = CBlowfish::kBlockSize;
constexpr unsigned char kGuard = 0xEE;
constexpr int kGuardBytes = 16;

const CBlowfish &Cipher()
{
    static const auto cipher = [] {
        auto c = std::make_unique<CBlowfish>();
        const std::string key = "a key only for these tests";
        c->Initialize(reinterpret_cast<const unsigned char *>(key.data()), static_cast<int>(key.size()));
        return c;
    }();
    return *cipher;
}

Bytes Pattern(int length, int salt)
{
    Bytes bytes(static_cast<std::size_t>(length));
    std::uint32_t x = 0x9E3779B9u * static_cast<std::uint32_t>(salt + 1);
    for (auto &b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    return bytes;
}

// Block by block through EncryptBlock or DecryptBlock, the halves assembled
// here byte by byte, the last block zero-completed.
Bytes OneBlockAtATime(const Bytes &in, bool decrypting)
{
    Bytes out(static_cast<std::size_t>(CBlowfish::GetOutputLength(static_cast<int>(in.size()))));
    auto half = [&in](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i)
            v |= (at + i < in.size() ? std::uint32_t{in[at + i]} : 0u) << (8 * i);
        return v;
    };
    for (std::size_t k = 0; k < out.size(); k += kBlock) {
        std::uint32_t l = half(k);
        std::uint32_t r = half(k + 4);
        if (decrypting)
            Cipher().DecryptBlock(l, r);
        else
            Cipher().EncryptBlock(l, r);
        for (std::size_t i = 0; i < 4; ++i) {
            out[k + i] = static_cast<unsigned char>(l >> (8 * i));
            out[k + 4 + i] = static_cast<unsigned char>(r >> (8 * i));
        }
    }
    return out;
}

void Run(const unsigned char *in, unsigned char *out, int length, bool decrypting)
{
    if (decrypting)
        Cipher().Decode(in, out, length);
    else
        EXPECT_EQ(Cipher().Encode(in, out, length), CBlowfish::GetOutputLength(length));
}

// The input sits at inOffset in a buffer of exactly inOffset + length bytes
// (the sanitizer reports any read past it); the output at outOffset between
// guard bytes, which must stay as they were.
Bytes RunApart(const Bytes &in, int inOffset, int outOffset, bool decrypting)
{
    const int length = static_cast<int>(in.size());
    Bytes source(static_cast<std::size_t>(inOffset), 0);
    source.insert(source.end(), in.begin(), in.end());
    const int room = CBlowfish::GetOutputLength(length);
    Bytes target(static_cast<std::size_t>(outOffset + room + kGuardBytes), kGuard);
    Run(source.data() + inOffset, target.data() + outOffset, length, decrypting);
    EXPECT_TRUE(std::all_of(target.begin(), target.begin() + outOffset, [](unsigned char b) { return b == kGuard; }));
    EXPECT_TRUE(std::all_of(target.end() - kGuardBytes, target.end(), [](unsigned char b) { return b == kGuard; }));
    return {target.begin() + outOffset, target.end() - kGuardBytes};
}

// In place: the input's bytes at offset in a buffer with room for the whole
// last block.
Bytes RunInPlace(const Bytes &in, int offset, bool decrypting)
{
    const int length = static_cast<int>(in.size());
    Bytes buffer(static_cast<std::size_t>(offset + CBlowfish::GetOutputLength(length)), kGuard);
    std::copy(in.begin(), in.end(), buffer.begin() + offset);
    Run(buffer.data() + offset, buffer.data() + offset, length, decrypting);
    return {buffer.begin() + offset, buffer.end()};
}

std::vector<int> Lengths()
{
    std::vector<int> lengths;
    for (int length = 0; length <= 200; ++length)
        lengths.push_back(length);
    for (int length : {1023, 1024, 1031, 4096, 4100, 63999, 64000})
        lengths.push_back(length);
    return lengths;
}

TEST(BlowfishRuns, EveryLengthMatchesOneBlockAtATime)
{
    struct Placement {
        int in;
        int out;
    };
    const std::vector<Placement> placements = {{0, 0}, {1, 0}, {0, 3}, {5, 7}, {4, 4}};
    for (bool decrypting : {false, true}) {
        for (int length : Lengths()) {
            SCOPED_TRACE(std::string(decrypting ? "Decode" : "Encode") + ", length " + std::to_string(length));
            const Bytes in = Pattern(length, length);
            const Bytes expected = OneBlockAtATime(in, decrypting);
            for (const auto &at : placements) {
                SCOPED_TRACE("input at +" + std::to_string(at.in) + ", output at +" + std::to_string(at.out));
                ASSERT_EQ(RunApart(in, at.in, at.out, decrypting), expected);
            }
            for (int offset : {0, 3}) {
                SCOPED_TRACE("in place at +" + std::to_string(offset));
                ASSERT_EQ(RunInPlace(in, offset, decrypting), expected);
            }
        }
    }
}

} // namespace
