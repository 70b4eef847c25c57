// The process generator: its sequence from a seed and its time seeding.
#include "crypt/Random.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

namespace {

// Each case seeds the generator and expects its next draws in order, so reseeding must restart the
// sequence and the draws must depend on nothing but the seed. SCOPED_TRACE names the seed of any
// failing draw.
TEST(ProcessRandom, FollowsTheLinearCongruentialSequence)
{
    struct Case {
        std::uint32_t seed;
        std::vector<int> draws;
    };
    const std::vector<Case> cases = {
        {1, {41, 18467, 6334, 26500, 19169}},
        {0, {38, 7719, 21238}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seed);
        ProcessRandom::Seed(c.seed);
        for (int expected : c.draws)
            EXPECT_EQ(ProcessRandom::Draw(), expected);
    }
}

// Starting from the largest 32-bit seed makes the state wrap within the first steps. Each of 1000
// draws must still lie in 0..0x7FFF.
TEST(ProcessRandom, DrawsStayWithinFifteenBitsAcrossTheWrap)
{
    ProcessRandom::Seed(0xFFFFFFFFu);
    for (int i = 0; i < 1000; ++i) {
        const int draw = ProcessRandom::Draw();
        ASSERT_GE(draw, 0);
        ASSERT_LE(draw, 0x7FFF);
    }
}

// If the second changed between reading the clock and drawing, the seed may have been either
// second, so the attempt is retried, at most five times. Otherwise reseeding with that second must
// give the same first draw.
TEST(ProcessRandom, SeedWithTimeUsesWholeSeconds)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::time_t before = std::time(nullptr);
        ProcessRandom::SeedWithTime();
        const int draw = ProcessRandom::Draw();
        if (std::time(nullptr) != before)
            continue; // the second turned; try again
        ProcessRandom::Seed(static_cast<std::uint32_t>(before));
        EXPECT_EQ(draw, ProcessRandom::Draw());
        return;
    }
    FAIL() << "the clock never held still for one second";
}

} // namespace
