// The status page's history: each sample is what one second added to the
// counters, the ring holds the last ten minutes at a fixed size, and a
// counter found smaller than before (a sum that lost a part) counts 0.
#include "net/StatusHistory.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace {

CTrafficCounters Totals(uint64_t sipFromUser, uint64_t packetsReceived, uint64_t noRoute)
{
    CTrafficCounters counts;
    counts.sipFromUser = sipFromUser;
    counts.mediaPacketsReceived = packetsReceived;
    counts.dropped[static_cast<std::size_t>(DropReason::NoRoute)] = noRoute;
    return counts;
}

constexpr std::size_t kNoRoute = CStatusHistory::kDropsFirst + static_cast<std::size_t>(DropReason::NoRoute);

TEST(StatusHistory, SamplesAreWhatEachSecondAddedAndGaugesAsTheyStood)
{
    struct Row {
        const char *name;
        CTrafficCounters totals;
        uint64_t users;
        uint64_t sipFromUsers; // expected in the sample
        uint64_t packets;
        uint64_t noRoute;
    };
    const Row rows[] = {
        {"the first second counts nothing it did not see", Totals(100, 5000, 7), 3, 0, 0, 0},
        {"then the differences", Totals(110, 5160, 7), 4, 10, 160, 0},
        {"a quiet second", Totals(110, 5160, 7), 4, 0, 0, 0},
        {"drops by reason", Totals(111, 5161, 9), 2, 1, 1, 2},
        {"a sum that lost a worker's part goes to 0, not wraps", Totals(50, 5200, 9), 2, 0, 39, 0},
        {"and counts on from there", Totals(55, 5201, 9), 2, 5, 1, 0},
    };
    CStatusHistory history;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        history.Push(row.totals, row.users, 1);
        const CStatusHistory::Sample &sample = history.At(history.Seconds());
        EXPECT_EQ(sample[CStatusHistory::kUsers], row.users);
        EXPECT_EQ(sample[CStatusHistory::kRelays], 1u);
        EXPECT_EQ(sample[CStatusHistory::kSipFromUsers], row.sipFromUsers);
        EXPECT_EQ(sample[CStatusHistory::kMediaPacketsReceived], row.packets);
        EXPECT_EQ(sample[kNoRoute], row.noRoute);
    }
}

TEST(StatusHistory, TheRingKeepsTheLastTenMinutes)
{
    CStatusHistory history;
    EXPECT_EQ(history.Seconds(), 0u);
    uint64_t total = 0;
    for (uint64_t second = 1; second <= CStatusHistory::kSeconds + 25; ++second) {
        total += second; // second s adds s messages
        CTrafficCounters counts;
        counts.sipFromServer = total;
        history.Push(counts, second, 0);
    }
    EXPECT_EQ(history.Seconds(), CStatusHistory::kSeconds + 25);
    EXPECT_EQ(history.Oldest(), 26u);
    for (uint64_t second = history.Oldest(); second <= history.Seconds(); ++second) {
        EXPECT_EQ(history.At(second)[CStatusHistory::kUsers], second);
        EXPECT_EQ(history.At(second)[CStatusHistory::kSipFromServer], second);
    }
}

TEST(StatusHistory, EverySeriesHasADistinctName)
{
    std::set<std::string_view> names;
    for (std::size_t s = 0; s < CStatusHistory::kSeriesCount; ++s)
        EXPECT_TRUE(names.insert(CStatusHistory::SeriesName(s)).second) << s;
    EXPECT_EQ(CStatusHistory::SeriesName(kNoRoute), "drop_no_route");
}

} // namespace
