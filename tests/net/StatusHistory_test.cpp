// The status page's history: each sample is what one second added to the
// counters, the ring holds the last ten minutes at a fixed size, and a
// counter found smaller than before (a sum that lost a part) counts 0. A
// reload carries the history whole, and refuses one that does not agree.
#include "net/StatusHistory.h"
#include "state/StateReader.h"
#include "state/StateWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace {

// Builds cumulative totals with only the three fields the rows check set; the history turns these
// into per-second differences.
CTrafficCounters Totals(uint64_t sipFromUser, uint64_t packetsReceived, uint64_t noRoute)
{
    CTrafficCounters counts;
    counts.sipFromUser = sipFromUser;
    counts.mediaPacketsReceived = packetsReceived;
    counts.dropped[static_cast<std::size_t>(DropReason::NoRoute)] = noRoute;
    return counts;
}

// Position of the NoRoute drop count in a sample: drop series begin at kDropsFirst and follow
// DropReason's values.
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
    // Each row's expected values are its totals minus the previous row's: 110-100 gives 10 and
    // 5160-5000 gives 160. In the fifth row 50 is below 111, so sipFromUser counts 0 while packets
    // still count 5200-5161 = 39. The sixth row then counts 55-50 = 5 from the smaller value.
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
        // The last two arguments land unchanged as the users and relays gauges; At(Seconds()) is
        // the sample this Push just added.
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
    // After kSeconds + 25 pushes the ring keeps only the last kSeconds, so seconds 1 to 25 have
    // been overwritten and 26 is the oldest left.
    EXPECT_EQ(history.Oldest(), 26u);
    for (uint64_t second = history.Oldest(); second <= history.Seconds(); ++second) {
        EXPECT_EQ(history.At(second)[CStatusHistory::kUsers], second);
        EXPECT_EQ(history.At(second)[CStatusHistory::kSipFromServer], second);
    }
}

TEST(StatusHistory, EverySeriesHasADistinctName)
{
    std::set<std::string_view> names;
    // insert reports false for a name already present, so a duplicate fails and names its series
    // index.
    for (std::size_t s = 0; s < CStatusHistory::kSeriesCount; ++s)
        EXPECT_TRUE(names.insert(CStatusHistory::SeriesName(s)).second) << s;
    EXPECT_EQ(CStatusHistory::SeriesName(kNoRoute), "drop_no_route");
}

} // namespace

namespace {

// A history's state written as one record and read into to.
bool Carry(const std::function<void(CStateWriter &)> &write, CStatusHistory &to)
{
    CStateWriter writer;
    writer.Begin(1);
    write(writer);
    writer.End();
    CStateReader reader;
    uint16_t type = 0;
    // The && chain stops at the first failure, so ReadState runs only on a blob that opened and
    // yielded its one record.
    return reader.Open(writer.Blob()) == CStateReader::Status::Ok && reader.Next(type) == CStateReader::Status::Ok &&
           to.ReadState(reader);
}

// Off the stack, as a ring is over 100 kB.
std::unique_ptr<CStatusHistory> Pushed(uint64_t seconds)
{
    auto history = std::make_unique<CStatusHistory>();
    for (uint64_t second = 1; second <= seconds; ++second)
        history->Push(Totals(second * second, 50 * second, second / 3), second % 7, 2);
    return history;
}

} // namespace

TEST(StatusHistory, CarriedHistoryGoesOnAsTheFirstWould)
{
    // Not yet full, just full and wrapped.
    for (const uint64_t seconds : {uint64_t{0}, uint64_t{3}, uint64_t{CStatusHistory::kSeconds}, uint64_t{1234}}) {
        SCOPED_TRACE(seconds);
        const auto never = Pushed(seconds);
        auto after = std::make_unique<CStatusHistory>();
        ASSERT_TRUE(Carry([&never](CStateWriter &w) { never->WriteState(w); }, *after));
        // The next second after the reload is counted against the first
        // process's last totals.
        never->Push(Totals(7'000'000, 90'000, 500), 9, 3);
        after->Push(Totals(7'000'000, 90'000, 500), 9, 3);
        ASSERT_EQ(after->Seconds(), never->Seconds());
        ASSERT_EQ(after->Oldest(), never->Oldest());
        // Comparing from Oldest checks a wrapped ring over every sample it still holds, including
        // the one just pushed.
        for (uint64_t second = after->Oldest(); second <= after->Seconds(); ++second)
            ASSERT_EQ(after->At(second), never->At(second)) << "second " << second;
    }
}

TEST(StatusHistory, CarriedHistoryThatDoesNotAgreeIsRefused)
{
    const auto source = Pushed(5);
    const std::size_t series = CStatusHistory::kSeriesCount;
    // seconds | series | totals | samples: a layout by hand.
    const auto layout = [series](uint64_t seconds, uint64_t seriesCount, std::size_t sampleBytes) {
        // The record's fields in order are seconds, the series count, one number per series (here
        // just 0 to n-1), then all samples as one byte run, sized below as samples × series × 8
        // bytes.
        return [=](CStateWriter &w) {
            w.Number(seconds);
            w.Number(seriesCount);
            for (uint64_t i = 0; i < seriesCount; ++i)
                w.Number(i);
            w.Bytes(std::string(sampleBytes, '\1'));
        };
    };
    struct Case {
        const char *name;
        std::function<void(CStateWriter &)> write;
        bool reads;
    };
    // Besides the history's own state, only the layout with extra series is accepted, with 5
    // samples of series + 2 each. The others give 4 samples for 5 seconds, 700 samples past the
    // ring, zero or 257 series, or a count of seconds of 2^50 with a full ring's bytes.
    const Case cases[] = {
        {"as written", [&source](CStateWriter &w) { source->WriteState(w); }, true},
        {"a newer build's extra series", layout(5, series + 2, 5 * (series + 2) * 8), true},
        {"fewer samples than its seconds", layout(5, series, 4 * series * 8), false},
        {"more samples than the ring holds", layout(700, series, 700 * series * 8), false},
        {"no series", layout(5, 0, 0), false},
        {"too many series", layout(1, 257, 257 * 8), false},
        {"seconds beyond a server's life", layout(uint64_t{1} << 50, series, 600 * series * 8), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto history = Pushed(2);
        EXPECT_EQ(Carry(c.write, *history), c.reads);
        // A refused record leaves the history at its own 2 seconds; an accepted one replaces them
        // with the 5 carried.
        EXPECT_EQ(history->Seconds(), c.reads ? 5u : 2u) << "untouched unless read";
    }
}
