// What a reload hands over of calls' records, class by class: statistics
// read back into a fresh instance at any point of a stream go on to the very
// figures the original reaches; clock rates and ended calls' outcomes come
// back whole; and state that does not read, or is out of bounds, is refused
// with the receiving instance left as it was.
#include "records/CallOutcomes.h"
#include "records/RtpClockRates.h"
#include "records/RtpStatistics.h"
#include "state/StateReader.h"
#include "state/StateWriter.h"

#include "tests/mock/SampleSip.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// Checks that the state of call records' statistics, clock rates and outcomes survives being
// written by CStateWriter and read back by CStateReader, and that damaged state is refused.
// RoundTrip wraps what a class writes in one record of type kAnyType and hands the opened reader
// to that class's ReadState. The statistics are cut before each step of a stream built to reach
// every state they track; the state then moves to a fresh instance that takes the rest of the
// stream, and it must end with the figures of an uncut run. Hand-built layouts probe which values
// each ReadState refuses, and a refused read must leave the receiving instance unchanged.
constexpr uint16_t kAnyType = 1;

// state written by write as one record, handed to read.
bool RoundTrip(const std::function<void(CStateWriter &)> &write, const std::function<bool(CStateReader &)> &read)
{
    // Begin opens the record and End closes it; a false return from End fails the whole round trip
    // before anything is read.
    CStateWriter writer;
    writer.Begin(kAnyType);
    write(writer);
    if (!writer.End())
        return false;
    CStateReader reader;
    uint16_t type = 0;
    // Next must yield the single record that was written; the type it reports is not compared.
    if (reader.Open(writer.Blob()) != CStateReader::Status::Ok || reader.Next(type) != CStateReader::Status::Ok)
        return false;
    return read(reader);
}

bool Carry(const CRtpStatistics &from, CRtpStatistics &to)
{
    return RoundTrip([&from](CStateWriter &w) { from.WriteState(w); },
                     [&to](CStateReader &r) { return to.ReadState(r); });
}

using samplesip::Rtp;

// One datagram of a direction: its bytes, arrival (us) and clock rate, or a drop.
struct Step {
    // The raw datagram handed to Add; it may be RTP, RTCP or neither.
    std::string bytes;
    uint64_t arrivalUs = 0;
    // The clock rate passed to Add with this datagram; changing it mid-stream exercises a change
    // of clock rate.
    uint32_t rate = 8000;
    // When set, the step records a Stranger drop instead of adding the bytes, and its arrival time
    // is ignored.
    bool drop = false;
};

// A stream that passes through every state the statistics keep: probation,
// loss, duplicates, late packets, a stray jump (a bad sequence pending), the
// wrap at 65535, a restart, another SSRC, a change of clock rate, RTCP and
// other datagrams, drops, arrivals that jitter and a clock that steps back.
std::vector<Step> Stream()
{
    std::vector<Step> steps;
    uint64_t now = 5'000'000'000;
    const auto add = [&](uint16_t seq, uint32_t ssrc, uint32_t rate = 8000, uint8_t pt = 0) {
        // Arrivals are spaced 20 ms plus (seq % 7) * 1.3 ms, so from 20 to 27.8 ms, while
        // timestamps advance 20 ms of media clock. The uneven spacing is what gives non-zero
        // jitter: for seq 3 the gap is 23.9 ms.
        now += 20'000 + (seq % 7) * 1'300;
        // The timestamp is seq * rate / 50, which is 160 per packet at 8000 Hz, so consecutive
        // packets are 20 ms apart in media time.
        steps.push_back({Rtp(seq, static_cast<uint32_t>(seq) * (rate / 50), ssrc, pt), now, rate, false});
    };
    // seq is uint16_t, so the loop runs through 65535, wraps to 0 and stops before 40. Every
    // multiple of 13 is skipped to create loss, and every multiple of 17 is sent twice.
    for (uint16_t seq = 65'500; seq != 40; ++seq) {
        if (seq % 13 == 0)
            continue; // lost
        add(seq, 0xA1);
        if (seq % 17 == 0)
            add(seq, 0xA1); // duplicate at once
    }
    add(26, 0xA1); // late (lost at first), twelve behind
    add(41, 0xA1);
    // 25'000 lies far from 41, so it is the jump that leaves a bad sequence pending; the in-order
    // packets that follow continue the old sequence.
    add(25'000, 0xA1); // a stray jump
    for (uint16_t seq = 42; seq < 60; ++seq)
        add(seq, 0xA1);
    // 28 zero bytes: the first byte gives version 0, so the datagram is counted as neither RTP nor
    // RTCP.
    steps.push_back({std::string(28, '\0'), now + 1'000, 8000, false}); // not RTP (version 0)
    steps.push_back({"", 0, 8000, true});
    add(9'000, 0xA1); // a restart: two in sequence after a jump
    // From 9'001 on, the restarted sequence runs at 16000 Hz with payload type 9, so timestamps
    // step by 320 per packet.
    for (uint16_t seq = 9'001; seq < 9'030; ++seq)
        add(seq, 0xA1, 16'000, 9);
    std::string rtcp(28, '\0');
    // First byte 0x80 is version 2, and second byte 200 is the RTCP sender-report type, so this
    // datagram counts as RTCP.
    rtcp[0] = static_cast<char>(0x80);
    rtcp[1] = static_cast<char>(200);
    steps.push_back({rtcp, now + 500, 8000, false});
    // A new SSRC at 48000 Hz, with every fifth sequence number missing, adds an SSRC change and
    // further loss.
    for (uint16_t seq = 300; seq < 340; ++seq)
        if (seq % 5 != 0)
            add(seq, 0xB2, 48'000, 111);
    now -= 50'000; // the clock steps back: no gap, no time passed
    add(340, 0xB2, 48'000, 111);
    // 341 is skipped after the clock stepped back, so loss still moves while the arrival time goes
    // backwards.
    add(342, 0xB2, 48'000, 111);
    return steps;
}

void Apply(CRtpStatistics &stats, const Step &step)
{
    if (step.drop)
        stats.Drop(RelayDrop::Stranger);
    else
        stats.Add(step.bytes.data(), static_cast<int>(step.bytes.size()), step.arrivalUs, step.rate);
}

void ExpectSameFigures(const CRtpFigures &is, const CRtpFigures &was)
{
    EXPECT_EQ(is.packets, was.packets);
    EXPECT_EQ(is.bytes, was.bytes);
    EXPECT_EQ(is.rtp, was.rtp);
    EXPECT_EQ(is.rtcp, was.rtcp);
    EXPECT_EQ(is.other, was.other);
    EXPECT_EQ(is.expected, was.expected);
    EXPECT_EQ(is.received, was.received);
    EXPECT_EQ(is.lost, was.lost);
    EXPECT_EQ(is.duplicates, was.duplicates);
    EXPECT_EQ(is.late, was.late);
    EXPECT_EQ(is.ssrcChanges, was.ssrcChanges);
    EXPECT_EQ(is.jitterUs, was.jitterUs);
    EXPECT_EQ(is.jitterMaxUs, was.jitterMaxUs);
    EXPECT_EQ(is.longestGapUs, was.longestGapUs);
    EXPECT_EQ(is.clockRate, was.clockRate);
    // The drop counts are compared reason by reason, over every index below kReasons.
    for (std::size_t i = 0; i < CRelayDrops::kReasons; ++i)
        EXPECT_EQ(is.drops.Count(static_cast<RelayDrop>(i)), was.drops.Count(static_cast<RelayDrop>(i)));
}

TEST(RecordsState, StatisticsCarriedAtAnyPointGoOnToTheSameFigures)
{
    const std::vector<Step> steps = Stream();
    CRtpStatistics never;
    for (const Step &step : steps)
        Apply(never, step);
    const CRtpFigures want = never.Figures();
    // These asserts make sure the stream really reaches loss, duplicates, late packets, SSRC
    // changes and jitter; otherwise the comparisons after each cut would prove little.
    ASSERT_GT(want.lost, 0u);
    ASSERT_GT(want.duplicates, 0u);
    ASSERT_GT(want.late, 0u);
    ASSERT_GT(want.ssrcChanges, 0u);
    ASSERT_GT(want.jitterUs, 0u);

    // Cut before every step: the first instance's state goes to a fresh
    // one, which takes the rest of the stream.
    for (std::size_t cut = 0; cut <= steps.size(); ++cut) {
        // Cut 0 carries an empty state, and a cut equal to steps.size() carries the whole stream
        // with nothing left to add.
        CRtpStatistics before;
        for (std::size_t i = 0; i < cut; ++i)
            Apply(before, steps[i]);
        CRtpStatistics after;
        ASSERT_TRUE(Carry(before, after)) << "cut " << cut;
        for (std::size_t i = cut; i < steps.size(); ++i)
            Apply(after, steps[i]);
        SCOPED_TRACE("cut before step " + std::to_string(cut));
        ExpectSameFigures(after.Figures(), want);
        // The test stops at the first cut that fails, so one broken field does not repeat its
        // errors for every later cut.
        if (testing::Test::HasFailure())
            return;
    }
}

// The layout CRtpStatistics::WriteState gives, by hand: 30 numbers, then
// the drops. change(numbers, drops) makes a case of it.
struct StatisticsLayout {
    // Indices as the cases below use them: 0 packets, 5 a flag of 0 or 1, 7 probation, 8 a 16-bit
    // sequence number, 10 the pending bad sequence, 11 cycles in whole wraps, 22 a 32-bit
    // timestamp and 23 the clock rate.
    std::vector<uint64_t> numbers = std::vector<uint64_t>(30, 0);
    std::vector<uint64_t> drops = std::vector<uint64_t>(CRelayDrops::kReasons, 0);
    void Write(CStateWriter &w) const
    {
        // Both lists are written with their count first, which is how a reader can skip the extra
        // entries of a longer layout or notice a missing one.
        w.Number(numbers.size());
        for (const uint64_t n : numbers)
            w.Number(n);
        w.Number(drops.size());
        for (const uint64_t n : drops)
            w.Number(n);
    }
};

TEST(RecordsState, StatisticsOutOfBoundsAreRefusedAndANewerBuildsExtrasSkipped)
{
    struct Case {
        const char *name;
        std::function<void(StatisticsLayout &)> change;
        bool reads;
    };
    const std::vector<Case> cases = {
        {"as written", [](StatisticsLayout &) {}, true},
        {"a newer build's extra numbers and drop reasons",
         [](StatisticsLayout &l) {
             l.numbers.push_back(7);
             l.drops.push_back(9);
         },
         true},
        {"a number missing", [](StatisticsLayout &l) { l.numbers.pop_back(); }, false},
        {"a flag of 2", [](StatisticsLayout &l) { l.numbers[5] = 2; }, false},
        {"probation beyond its start", [](StatisticsLayout &l) { l.numbers[7] = 3; }, false},
        {"a sequence number beyond 16 bits", [](StatisticsLayout &l) { l.numbers[8] = 65536; }, false},
        {"a bad sequence beyond none", [](StatisticsLayout &l) { l.numbers[10] = 65538; }, false},
        {"cycles that are no whole wraps", [](StatisticsLayout &l) { l.numbers[11] = 65537; }, false},
        {"a timestamp beyond 32 bits", [](StatisticsLayout &l) { l.numbers[22] = uint64_t{1} << 32; }, false},
        {"a clock rate beyond the bound",
         [](StatisticsLayout &l) { l.numbers[23] = CRtpStatistics::kMaxClockRate + 1; }, false},
        {"too many drop reasons", [](StatisticsLayout &l) { l.drops.resize(65); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StatisticsLayout layout;
        layout.numbers[0] = 5; // packets
        // Drop index 0 is the Stranger reason, as the check on Count(RelayDrop::Stranger) below
        // relies on.
        layout.drops[0] = 2;
        c.change(layout);
        CRtpStatistics stats;
        const std::string p = Rtp(1, 0, 1);
        // The instance already holds one packet before the read, so a refused read shows up as
        // packets still being 1 and not 5.
        stats.Add(p.data(), static_cast<int>(p.size()), 0, 8000);
        const bool read = RoundTrip([&layout](CStateWriter &w) { layout.Write(w); },
                                    [&stats](CStateReader &r) { return stats.ReadState(r); });
        EXPECT_EQ(read, c.reads);
        EXPECT_EQ(stats.Figures().packets, c.reads ? 5u : 1u) << "untouched unless read";
        EXPECT_EQ(stats.Figures().drops.Count(RelayDrop::Stranger), c.reads ? 2u : 0u);
    }
}

TEST(RecordsState, ClockRatesComeBackAndBadPairsAreRefused)
{
    CRtpClockRates rates;
    // The static payload type 0 carries no rtpmap, while 96, 9 and 111 get their rates from the
    // rtpmap lines; the round trip has to reproduce both kinds.
    rates.Read("v=0\r\nm=audio 4000 RTP/AVP 0 96 111 9\r\na=rtpmap:96 opus/48000/2\r\na=rtpmap:9 G722/16000\r\n"
               "a=rtpmap:111 speex/32000\r\n");
    CRtpClockRates read;
    ASSERT_TRUE(RoundTrip([&rates](CStateWriter &w) { rates.WriteState(w); },
                          [&read](CStateReader &r) { return read.ReadState(r); }));
    for (int pt = 0; pt < CRtpClockRates::kPayloadTypes; ++pt)
        EXPECT_EQ(read.Of(pt), rates.Of(pt)) << "payload type " << pt;

    // The layout is a pair count followed by that many (payload type, rate) pairs. Each case
    // breaks one rule: the type range, a zero rate, the rate bound, the pair count, or a truncated
    // list.
    const std::vector<std::vector<uint64_t>> bad = {
        {1, 128, 8000}, // no such payload type
        {1, 96, 0},     // no rate
        {1, 96, CRtpClockRates::kMaxRate + 1},
        {129},          // more pairs than payload types
        {2, 96, 48000}, // a pair missing
    };
    for (const auto &numbers : bad) {
        // Each case reads into its own copy of the parsed rates, so 96 must still be 48000 when
        // the read is refused.
        CRtpClockRates kept = rates;
        EXPECT_FALSE(RoundTrip(
            [&numbers](CStateWriter &w) {
                for (const uint64_t n : numbers)
                    w.Number(n);
            },
            [&kept](CStateReader &r) { return kept.ReadState(r); }));
        EXPECT_EQ(kept.Of(96), 48000u) << "untouched";
    }
}

CCallRecord Ended(CallEnd reason, int64_t seconds, uint64_t expected, uint64_t lost, uint64_t jitterUs)
{
    CCallRecord record;
    record.reason = reason;
    record.answeredUs = 1'000'000;
    // The call is answered at 1 s and ends the given number of seconds later; received is expected
    // minus lost, and both directions get the same figures.
    record.endUs = record.answeredUs + seconds * 1'000'000;
    record.fromUser.expected = expected;
    record.fromUser.lost = lost;
    record.fromUser.received = expected - lost;
    record.fromUser.jitterUs = jitterUs;
    record.toUser = record.fromUser;
    return record;
}

void ExpectSameOutcomes(const CCallOutcomes &is, const CCallOutcomes &was)
{
    EXPECT_EQ(is.ended, was.ended);
    EXPECT_EQ(is.duration.buckets, was.duration.buckets);
    EXPECT_EQ(is.duration.count, was.duration.count);
    EXPECT_DOUBLE_EQ(is.duration.sum, was.duration.sum);
    // Index 0 and 1 are the two directions, each with its own loss and jitter histogram.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(is.loss[i].buckets, was.loss[i].buckets);
        EXPECT_DOUBLE_EQ(is.loss[i].sum, was.loss[i].sum);
        EXPECT_EQ(is.jitter[i].buckets, was.jitter[i].buckets);
        EXPECT_DOUBLE_EQ(is.jitter[i].sum, was.jitter[i].sum);
    }
}

TEST(RecordsState, OutcomesGoOnCountingFromWhereTheyWere)
{
    // Three calls are observed before the carry and two after, with one Bye on each side, so the
    // carried counts must keep adding up.
    const std::vector<CCallRecord> first = {Ended(CallEnd::Bye, 90, 4500, 45, 3'000),
                                            Ended(CallEnd::Silence, 4, 200, 0, 800),
                                            Ended(CallEnd::RelayRefused, 0, 0, 0, 0)};
    const std::vector<CCallRecord> later = {Ended(CallEnd::Bye, 1'200, 60'000, 3'000, 45'000),
                                            Ended(CallEnd::ServerStop, 30, 1'500, 1, 1'000)};
    CCallOutcomes never;
    CCallOutcomes before;
    for (const CCallRecord &record : first) {
        never.Observe(record);
        before.Observe(record);
    }
    CCallOutcomes after;
    ASSERT_TRUE(RoundTrip([&before](CStateWriter &w) { before.WriteState(w); },
                          [&after](CStateReader &r) { return after.ReadState(r); }));
    for (const CCallRecord &record : later) {
        never.Observe(record);
        after.Observe(record);
    }
    ExpectSameOutcomes(after, never);
    // Bye ends twice: once among the calls before the carry and once among those after it.
    EXPECT_EQ(after.Ended(CallEnd::Bye), 2u);
}

// reasons | ended | a histogram: buckets count, buckets, sum's bits, count.
void WriteOutcomes(CStateWriter &w, std::vector<uint64_t> ended, const std::vector<uint64_t> &durationBuckets,
                   double durationSum, uint64_t durationCount)
{
    // The outcomes layout written by hand: the ended counts by reason, then the duration
    // histogram, then two loss and two jitter histograms that are all zero.
    w.Number(ended.size());
    for (const uint64_t n : ended)
        w.Number(n);
    const auto histogram = [&w](const std::vector<uint64_t> &buckets, double sum, uint64_t count) {
        w.Number(buckets.size());
        for (const uint64_t n : buckets)
            w.Number(n);
        // The sum is stored as the bit pattern of the double, so a NaN or a negative value can be
        // written exactly for the read to refuse.
        w.Number(std::bit_cast<uint64_t>(sum));
        w.Number(count);
    };
    histogram(durationBuckets, durationSum, durationCount);
    for (int i = 0; i < 2; ++i)
        histogram(std::vector<uint64_t>(CCallOutcomes::kLossBounds.size() + 1, 0), 0, 0);
    for (int i = 0; i < 2; ++i)
        histogram(std::vector<uint64_t>(CCallOutcomes::kJitterBounds.size() + 1, 0), 0, 0);
}

TEST(RecordsState, OutcomesOfOtherBucketsOrDamagedAreHandledApart)
{
    // One more bucket than there are bounds, for the values above the last bound.
    const std::size_t durationBuckets = CCallOutcomes::kDurationBounds.size() + 1;
    std::vector<uint64_t> buckets(durationBuckets, 0);
    // The three calls in bucket 2 agree with a count of 3, which is what makes the first case
    // consistent.
    buckets[2] = 3;
    struct Case {
        const char *name;
        std::vector<uint64_t> ended;
        std::vector<uint64_t> buckets;
        double sum;
        uint64_t count;
        bool reads;
        uint64_t durationCount; // after the read
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Reason index 0 is Bye and index 4 is RelayRefused, as the checks below require. A refused
    // case leaves the preset duration count of 9, and a build with other duration bounds keeps the
    // ended counts but starts duration at 0.
    const std::vector<Case> cases = {
        {"as this build writes", {4, 0, 0, 0, 1}, buckets, 21.0, 3, true, 3},
        // a build with other bounds: its buckets cannot be mapped, the
        // ended counts still go on
        {"other duration bounds", {4, 0, 0, 0, 1, 6}, {1, 2}, 5.0, 3, true, 0},
        {"a count that is not its buckets' total", {4}, buckets, 21.0, 4, false, 9},
        {"a sum that is no figure", {4}, buckets, nan, 3, false, 9},
        {"a negative sum", {4}, buckets, -1.0, 3, false, 9},
        {"too many reasons", std::vector<uint64_t>(65, 1), buckets, 21.0, 3, false, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CCallOutcomes outcomes;
        // The count is preset to 9 so the checks can tell a refused read (still 9) from a read
        // that resets or replaces it.
        outcomes.duration.count = 9;
        const bool read = RoundTrip([&c](CStateWriter &w) { WriteOutcomes(w, c.ended, c.buckets, c.sum, c.count); },
                                    [&outcomes](CStateReader &r) { return outcomes.ReadState(r); });
        EXPECT_EQ(read, c.reads);
        EXPECT_EQ(outcomes.duration.count, c.durationCount);
        if (c.reads) {
            EXPECT_EQ(outcomes.Ended(CallEnd::Bye), 4u);
            EXPECT_EQ(outcomes.Ended(CallEnd::RelayRefused), 1u);
        }
    }
}

} // namespace
