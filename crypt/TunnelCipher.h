// The tunnel key, the one cipher keyed with it for the whole process, the
// random prefix with which both envelopes begin, and the block work both
// envelopes share: sealing an envelope in place and opening byte ranges of a
// datagram, each in whole runs of CBlowfish::kParallelBlocks blocks wherever
// the envelope has that many.
#pragma once

#include "crypt/Blowfish.h"

#include <array>

namespace TunnelCipher {

// The key is used as exactly these 20 bytes, without a terminator.
inline constexpr std::array<unsigned char, 20> kKey = {'9', 'h', '3', 'k', '7', 'w', 'p', 'q', 'n', 'x',
                                                       '2', 'v', '5', 'r', '8', 'c', '&', '!', '*', '='};
inline constexpr int kPrefix = 20;
// Bytes of one run of blocks that the cipher takes side by side.
inline constexpr int kRun = CBlowfish::kParallelBlocks * CBlowfish::kBlockSize;
using Run = std::array<unsigned char, kRun>;

// The key never changes, so it is scheduled once, on first use (thread-safe),
// and shared read-only; the result is the same as keying a fresh object.
const CBlowfish &Keyed();

// Re-seeds the process generator with the time in whole seconds and writes
// the low 8 bits of the next 20 draws to prefix[0..19].
void DrawPrefix(unsigned char *prefix);

// Encrypts the first length bytes of envelope in place, exactly as
// Keyed().Encode(envelope, envelope, length) would: envelope has room for
// length raised to a multiple of 8; returns that size (0 for a length below 1
// or above CBlowfish::kMaxLength, writing nothing).
int Seal(unsigned char *envelope, int length);

// Opening works on a datagram's plaintext: what Keyed().Decode gives for the
// whole datagram of length bytes, i.e. length raised to a multiple of 8, the
// missing bytes of a short last block read as zero. No byte past data + length
// is read.

// Plaintext bytes offset to offset + kRun (offset a multiple of 8 below
// length); those past the plaintext's end are zero.
Run OpenRun(const unsigned char *data, int length, int offset);

// Writes plaintext bytes from to to, exactly to - from of them, to out (which
// must not overlap data); from is a multiple of 8, from <= to, and to is at
// most length raised to a multiple of 8.
void OpenRange(const unsigned char *data, int length, int from, int to, unsigned char *out);

} // namespace TunnelCipher
