// The process's one pseudo-random generator: the classic seed-and-draw pair
// (state * 214013 + 2531011 mod 2^32, each draw (state >> 16) & 0x7FFF).
// Both envelopes re-seed it with the time in whole seconds before drawing
// their prefix; the relay port choice draws from it. Engine thread only.
#pragma once

#include <cstdint>

namespace ProcessRandom {

// Sets the state to seed.
void Seed(uint32_t seed);
// Advances the state and returns a value from 0 to 32767.
int Draw();
// Seeds with the current calendar time in whole seconds (truncated to 32 bits).
void SeedWithTime();

} // namespace ProcessRandom
