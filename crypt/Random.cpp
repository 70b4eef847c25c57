// The process's one pseudo-random generator (see Random.h).
#include "crypt/Random.h"

#include <ctime>

namespace {

constexpr std::uint32_t kMultiplier = 214013;
constexpr std::uint32_t kIncrement = 2531011;
constexpr int kDrawMask = 0x7FFF;

// The runtime generator starts as if seeded with 1; unsigned arithmetic gives
// the modulo 2^32 for free.
std::uint32_t g_randomState = 1;

} // namespace

namespace ProcessRandom {

void Seed(std::uint32_t seed)
{
    g_randomState = seed;
}

int Draw()
{
    g_randomState = g_randomState * kMultiplier + kIncrement;
    return static_cast<int>(g_randomState >> 16) & kDrawMask;
}

void SeedWithTime()
{
    Seed(static_cast<std::uint32_t>(std::time(nullptr)));
}

} // namespace ProcessRandom
