// The Blowfish core: published vectors in this system's block byte order, the
// key schedule's restart, and the ECB buffer mode's lengths and zero fill.
#include "crypt/Blowfish.h"
#include "crypt/BlowfishTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Gives each test its own newly keyed object, keyed with every byte of key, so no test depends on
// a schedule another test has used.
std::unique_ptr<CBlowfish> Keyed(const Bytes &key)
{
    auto cipher = std::make_unique<CBlowfish>();
    cipher->Initialize(key.data(), static_cast<int>(key.size()));
    return cipher;
}

TEST(BlowfishTables, StartWithTheDigitsOfPi)
{
    // kInitial holds the P words first and the S-box words after them, so these two entries are
    // P[0] and P[1].
    EXPECT_EQ(BlowfishTables::kInitial[0], 0x243F6A88u);
    EXPECT_EQ(BlowfishTables::kInitial[1], 0x85A308D3u);
    // First word of S0, right after the 18 P words.
    EXPECT_EQ(BlowfishTables::kInitial[BlowfishTables::kPWords], 0xD1310BA6u);
}

// Published vectors with each 4-byte half reversed: the halves of a block are
// little-endian here, the key bytes stay big-endian.
struct Vector {
    const char *name;
    Bytes key;
    std::array<unsigned char, 8> plain;
    std::array<unsigned char, 8> cipher;
};

// Example of the byte order: block 1000000000000001 splits into halves 10000000 and 00000001,
// stored here reversed as 00 00 00 10 and 01 00 00 00. The first entry's plain {} is all zeros.
// The 20-byte key is longer than the 8-byte keys, so its bytes are repeated across the P words.
const std::vector<Vector> kVectors = {
    {"zero key, zero block", Bytes(8, 0x00), {}, {0x45, 0x97, 0xF9, 0x4E, 0x78, 0xDD, 0x98, 0x61}},
    {"key 30 00.., block 1000000000000001",
     {0x30, 0, 0, 0, 0, 0, 0, 0},
     {0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00},
     {0x9A, 0x6F, 0x85, 0x7D, 0xF2, 0x63, 0x30, 0x61}},
    {"20-byte key cycles",
     {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69,
      0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F, 0x00, 0x11, 0x22, 0x33},
     {0x98, 0xBA, 0xDC, 0xFE, 0x10, 0x32, 0x54, 0x76},
     {0x0E, 0x1C, 0x85, 0x10, 0x9F, 0xDA, 0x58, 0x38}},
};

// One keyed object checks both directions. Encode of exactly one block must return 8 and give the
// vector's cipher bytes. Decode of those bytes must give the plaintext back.
TEST(Blowfish, PublishedVectorsInBlockByteOrder)
{
    for (const auto &v : kVectors) {
        SCOPED_TRACE(v.name);
        const auto cipher = Keyed(v.key);
        std::array<unsigned char, 8> out{};
        EXPECT_EQ(cipher->Encode(v.plain.data(), out.data(), 8), 8);
        EXPECT_EQ(out, v.cipher);
        std::array<unsigned char, 8> back{};
        cipher->Decode(out.data(), back.data(), 8);
        EXPECT_EQ(back, v.plain);
    }
}

// One linear congruential stream feeds both the key bytes (top byte of each step) and the block
// halves, so every run is repeatable. Key lengths from 1 to 56 cover short keys and the longest
// one tried here.
TEST(Blowfish, DecryptBlockUndoesEncryptBlock)
{
    std::uint32_t x = 0x12345678;
    auto next = [&x] { return x = x * 1664525u + 1013904223u; };
    for (int keyLength : {1, 4, 7, 20, 56}) {
        SCOPED_TRACE(keyLength);
        Bytes key(static_cast<std::size_t>(keyLength));
        for (auto &b : key)
            b = static_cast<unsigned char>(next() >> 24);
        const auto cipher = Keyed(key);
        for (int i = 0; i < 100; ++i) {
            const std::uint32_t l0 = next(), r0 = next();
            std::uint32_t l = l0, r = r0;
            cipher->EncryptBlock(l, r);
            // Checks only that encryption changed the block, so a no-op EncryptBlock cannot pass
            // the round trip below.
            EXPECT_FALSE(l == l0 && r == r0);
            cipher->DecryptBlock(l, r);
            EXPECT_EQ(l, l0);
            EXPECT_EQ(r, r0);
        }
    }
}

// Bytes 01..08 read low byte first give the halves 0x04030201 and 0x08070605. Encode of the array
// must therefore equal EncryptBlock on those halves, stored back low byte first.
TEST(Blowfish, EncodeAndDecodeWorkOnLittleEndianHalves)
{
    const auto cipher = Keyed({1, 2, 3});
    const std::array<unsigned char, 8> block = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    std::uint32_t l = 0x04030201, r = 0x08070605;
    cipher->EncryptBlock(l, r);
    std::array<unsigned char, 8> out{};
    cipher->Encode(block.data(), out.data(), 8);
    const std::array<unsigned char, 8> expected = {
        static_cast<unsigned char>(l),       static_cast<unsigned char>(l >> 8), static_cast<unsigned char>(l >> 16),
        static_cast<unsigned char>(l >> 24), static_cast<unsigned char>(r),      static_cast<unsigned char>(r >> 8),
        static_cast<unsigned char>(r >> 16), static_cast<unsigned char>(r >> 24)};
    EXPECT_EQ(out, expected);
}

// Keying with A and then B must leave the same P array and S-boxes as keying once with B.
// Initialize must rebuild from the initial tables and not from the current schedule.
TEST(Blowfish, RekeyingRestartsFromTheInitialTables)
{
    const Bytes keyA = {'f', 'i', 'r', 's', 't'};
    const Bytes keyB = {'9', 'h', '3', 'k', '7', 'w', 'p', 'q', 'n', 'x',
                        '2', 'v', '5', 'r', '8', 'c', '&', '!', '*', '='};
    CBlowfish reused;
    reused.Initialize(keyA.data(), static_cast<int>(keyA.size()));
    reused.Initialize(keyB.data(), static_cast<int>(keyB.size()));
    const auto fresh = Keyed(keyB);
    EXPECT_TRUE(std::ranges::equal(reused.PArray(), fresh->PArray()));
    EXPECT_TRUE(std::ranges::equal(reused.SBoxes(), fresh->SBoxes()));

    // Keying again with the same key must also reproduce the fresh schedule, not a schedule
    // derived from itself.
    reused.Initialize(keyB.data(), static_cast<int>(keyB.size()));
    EXPECT_TRUE(std::ranges::equal(reused.PArray(), fresh->PArray()));
    EXPECT_TRUE(std::ranges::equal(reused.SBoxes(), fresh->SBoxes()));
}

TEST(Blowfish, OutputLengthRoundsUpToWholeBlocks)
{
    // Lengths round up to a multiple of 8 (13 → 16, 63999 → 64000). kMaxLength maps to itself.
    // Anything above it, zero or negative gives 0, meaning no blocks.
    const std::vector<std::pair<int, int>> cases = {{0, 0},
                                                    {1, 8},
                                                    {7, 8},
                                                    {8, 8},
                                                    {9, 16},
                                                    {13, 16},
                                                    {63999, 64000},
                                                    {64000, 64000},
                                                    {CBlowfish::kMaxLength, CBlowfish::kMaxLength},
                                                    {CBlowfish::kMaxLength + 1, 0},
                                                    {-1, 0},
                                                    {-8, 0}};
    for (const auto &[length, expected] : cases) {
        SCOPED_TRACE(length);
        EXPECT_EQ(CBlowfish::GetOutputLength(length), expected);
    }
}

TEST(Blowfish, EncodeZeroFillsTheLastBlock)
{
    const auto cipher = Keyed({0x42});
    const Bytes text = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}; // exact size: no byte past 13 exists
    Bytes out(16);
    // 13 input bytes give two whole blocks, so 16 bytes are written and 16 is returned.
    EXPECT_EQ(cipher->Encode(text.data(), out.data(), 13), 16);

    Bytes padded = text;
    padded.resize(16, 0);
    Bytes reference(16);
    EXPECT_EQ(cipher->Encode(padded.data(), reference.data(), 16), 16);
    EXPECT_EQ(out, reference);

    // ECB mode: the first block depends only on the first 8 bytes, so encoding them alone matches
    // the first half of the padded result.
    Bytes eight(8);
    EXPECT_EQ(cipher->Encode(text.data(), eight.data(), 8), 8);
    EXPECT_TRUE(std::equal(eight.begin(), eight.end(), reference.begin()));
}

TEST(Blowfish, DecodeWritesWholeBlocksAndKeepsTheFill)
{
    const auto cipher = Keyed({0x42});
    const Bytes text = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    Bytes sealed(16);
    cipher->Encode(text.data(), sealed.data(), 13);

    // The 17th byte is a marker. Decode of 16 must write exactly 16 bytes and return the three
    // zero fill bytes as written.
    Bytes opened(17, 0xEE);
    cipher->Decode(sealed.data(), opened.data(), 16);
    const Bytes expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0, 0, 0, 0xEE};
    EXPECT_EQ(opened, expected);

    // A length of 13 still decodes two whole blocks; the short input is read
    // only up to its 13th byte (exact-size buffer) and completed with zeros.
    const Bytes shortInput(sealed.begin(), sealed.begin() + 13);
    Bytes fromShort(17, 0xEE);
    // Byte 16 keeps its marker, so two blocks (16 bytes) are written even though length is 13. The
    // bytes read past the 13th count as zeros.
    cipher->Decode(shortInput.data(), fromShort.data(), 13);
    EXPECT_EQ(fromShort[16], 0xEE);
    Bytes zeroCompleted(sealed.begin(), sealed.begin() + 13);
    zeroCompleted.resize(16, 0);
    Bytes fromZeroCompleted(16);
    cipher->Decode(zeroCompleted.data(), fromZeroCompleted.data(), 16);
    EXPECT_TRUE(std::equal(fromZeroCompleted.begin(), fromZeroCompleted.end(), fromShort.begin()));
}

// Each of these lengths has an output length of 0. Encode returns 0, and neither call writes any
// byte of the marker-filled output.
TEST(Blowfish, LengthsWithoutBlocksTouchNothing)
{
    const auto cipher = Keyed({0x42});
    const Bytes in(8, 1);
    for (int length : {0, -1, -8, CBlowfish::kMaxLength + 1}) {
        SCOPED_TRACE(length);
        Bytes out(8, 0xEE);
        EXPECT_EQ(cipher->Encode(in.data(), out.data(), length), 0);
        cipher->Decode(in.data(), out.data(), length);
        EXPECT_EQ(out, Bytes(8, 0xEE));
    }
}

} // namespace
