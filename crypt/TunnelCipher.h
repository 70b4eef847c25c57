// The tunnel key, the one cipher keyed with it for the whole process, and the
// random prefix with which both envelopes begin.
#pragma once

#include <array>

class CBlowfish;

namespace TunnelCipher {

// The key is used as exactly these 20 bytes, without a terminator.
inline constexpr std::array<unsigned char, 20> kKey = {'9', 'h', '3', 'k', '7', 'w', 'p', 'q', 'n', 'x',
                                                       '2', 'v', '5', 'r', '8', 'c', '&', '!', '*', '='};
inline constexpr int kPrefix = 20;

// The key never changes, so it is scheduled once, on first use (thread-safe),
// and shared read-only; the result is the same as keying a fresh object.
const CBlowfish &Keyed();

// Re-seeds the process generator with the time in whole seconds and writes
// the low 8 bits of the next 20 draws to prefix[0..19].
void DrawPrefix(unsigned char *prefix);

} // namespace TunnelCipher
