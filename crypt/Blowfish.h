// The Blowfish block cipher (64-bit blocks, 16 rounds) and its ECB buffer mode.
//
// A block in a buffer is two 32-bit halves read and written little-endian:
//   bytes b0..b3 -> L = b0 | b1 << 8 | b2 << 16 | b3 << 24, bytes b4..b7 -> R
// which is the reverse of the published vectors' big-endian halves; the key
// bytes are packed big-endian as in the published key schedule.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

class CBlowfish {
public:
    static constexpr int kBlockSize = 8;
    static constexpr int kRounds = 16;
    static constexpr int kPWords = kRounds + 2;
    static constexpr int kSBoxWords = 4 * 256;
    // Largest length Encode and Decode take: its round-up must still be an int.
    static constexpr int kMaxLength = 0x7FFFFFF8;
    // Encode and Decode cipher runs of this many whole blocks side by side;
    // whole blocks after the last run go one at a time. A caller that hands
    // over a multiple of this many blocks leaves no block to go alone.
    static constexpr int kParallelBlocks = 8;

    // Allocates the tables (std::bad_alloc on failure); their contents are
    // undefined until Initialize has run.
    CBlowfish();
    ~CBlowfish();
    CBlowfish(const CBlowfish &) = delete;
    CBlowfish &operator=(const CBlowfish &) = delete;

    // Runs the key schedule from the initial tables, so an object may be keyed
    // again. A keyLength below 1 mixes no key bytes in.
    void Initialize(const unsigned char *key, int keyLength);

    void EncryptBlock(std::uint32_t &left, std::uint32_t &right) const;
    void DecryptBlock(std::uint32_t &left, std::uint32_t &right) const;

    // length raised to the next multiple of 8; 0 for a negative length or one
    // above kMaxLength.
    static int GetOutputLength(int length);

    // ECB over length bytes: writes and returns GetOutputLength(length) bytes,
    // the last block zero-filled past the input. Writes nothing and returns 0
    // for a length of 0, a negative one or one above kMaxLength. For Encode and
    // Decode, input and output may be the same buffer but must not otherwise
    // overlap; neither needs any alignment.
    int Encode(const unsigned char *input, unsigned char *output, int length) const;
    // Decrypts (length - 1) / 8 + 1 whole blocks into output, i.e.
    // GetOutputLength(length) bytes. Reads only the length input bytes: a
    // short last block is completed with zero bytes. Does nothing for a length
    // of 0, a negative one or one above kMaxLength.
    void Decode(const unsigned char *input, unsigned char *output, int length) const;

    // The subkeys and S-boxes of the last key schedule, for inspection.
    std::span<const std::uint32_t, kPWords> PArray() const;
    std::span<const std::uint32_t, kSBoxWords> SBoxes() const;

private:
    struct Tables;
    std::unique_ptr<Tables> m_tables;
};
