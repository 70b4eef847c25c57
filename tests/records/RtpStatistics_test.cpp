// RTP statistics against figures worked out by hand: sequences of packets
// (loss, duplicates, reordering, wraps, restarts, new sources, what is not
// RTP), then jitter against RFC 3550's formula on streams whose transit
// times are known.
#include "records/RtpStatistics.h"

#include "tests/mock/SampleSip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSsrcA = 0x11223344;
constexpr uint32_t kSsrcB = 0x55667788;

using samplesip::Rtp;

// A packet of a table row: an RTP packet of a source, or raw bytes.
struct Datagram {
    uint16_t seq = 0;
    uint32_t ssrc = kSsrcA;
    std::string raw; // when set, sent as it is
};

Datagram Seq(uint16_t seq, uint32_t ssrc = kSsrcA)
{
    return {seq, ssrc, {}};
}

Datagram Raw(std::string bytes)
{
    return {0, 0, std::move(bytes)};
}

std::vector<Datagram> InSequence(uint16_t first, int count, uint32_t ssrc = kSsrcA)
{
    std::vector<Datagram> out;
    for (int i = 0; i < count; ++i)
        out.push_back(Seq(static_cast<uint16_t>(first + i), ssrc));
    return out;
}

std::vector<Datagram> Join(std::initializer_list<std::vector<Datagram>> parts)
{
    std::vector<Datagram> out;
    for (const auto &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct Expected {
    uint64_t rtp, rtcp, other, expected, received, lost, duplicates, late, ssrcChanges;
};

CRtpFigures Feed(const std::vector<Datagram> &datagrams)
{
    CRtpStatistics stats;
    uint64_t now = 1'000'000;
    for (const Datagram &d : datagrams) {
        const std::string bytes = d.raw.empty() ? Rtp(d.seq, d.seq * 160u, d.ssrc) : d.raw;
        stats.Add(bytes.data(), static_cast<int>(bytes.size()), now, 8000);
        now += 20'000;
    }
    return stats.Figures();
}

// RFC 3550 A.1 puts a new source on probation: its first packet is not
// received and the second in sequence becomes the base, so a run of n
// packets from a new source expects n - 1.
TEST(RtpStatistics, SequencesAgainstFiguresWorkedOutByHand)
{
    const std::string rtcpSenderReport = [] {
        std::string p(28, '\0');
        p[0] = static_cast<char>(0x80);
        p[1] = static_cast<char>(200);
        return p;
    }();
    struct Case {
        const char *name;
        std::vector<Datagram> datagrams;
        Expected want;
    };
    const std::vector<Case> cases = {
        {"in order", InSequence(100, 10), {10, 0, 0, 9, 9, 0, 0, 0, 0}},
        // base 101, highest 110: 10 expected, 103 and 106 missing
        {"loss",
         {Seq(100), Seq(101), Seq(102), Seq(104), Seq(105), Seq(107), Seq(108), Seq(109), Seq(110)},
         {9, 0, 0, 10, 8, 2, 0, 0, 0}},
        // 102 again at once, 101 again two behind: neither received twice
        {"duplicates",
         {Seq(100), Seq(101), Seq(102), Seq(102), Seq(103), Seq(101), Seq(104)},
         {7, 0, 0, 4, 4, 0, 2, 0, 0}},
        {"reordering",
         {Seq(100), Seq(101), Seq(103), Seq(102), Seq(104), Seq(106), Seq(105)},
         {7, 0, 0, 6, 6, 0, 0, 2, 0}},
        {"reordered, then a duplicate of the late one",
         {Seq(100), Seq(101), Seq(103), Seq(102), Seq(102), Seq(104)},
         {6, 0, 0, 4, 4, 0, 1, 1, 0}},
        // base 65534, highest 65536 + 2: five expected
        {"wrap at 65535", {Seq(65533), Seq(65534), Seq(65535), Seq(0), Seq(1), Seq(2)}, {6, 0, 0, 5, 5, 0, 0, 0, 0}},
        {"loss across the wrap", {Seq(65533), Seq(65534), Seq(65535), Seq(1), Seq(2)}, {5, 0, 0, 5, 4, 1, 0, 0, 0}},
        {"reordered across the wrap", {Seq(65534), Seq(65535), Seq(1), Seq(0), Seq(2)}, {5, 0, 0, 4, 4, 0, 0, 1, 0}},
        // a late packet from before the base was never expected
        {"late packet older than the base", {Seq(100), Seq(101), Seq(102), Seq(99)}, {4, 0, 0, 2, 2, 0, 0, 1, 0}},
        // probation starts over when the first packets are not in sequence
        {"out of sequence start", {Seq(100), Seq(102), Seq(103), Seq(104)}, {4, 0, 0, 2, 2, 0, 0, 0, 0}},
        // A: 101..104; B on probation at 5000, then 5001..5004 without 5003
        {"SSRC change",
         Join({InSequence(100, 5), {Seq(5000, kSsrcB), Seq(5001, kSsrcB), Seq(5002, kSsrcB), Seq(5004, kSsrcB)}}),
         {9, 0, 0, 8, 7, 1, 0, 0, 1}},
        {"back to the first SSRC",
         Join({InSequence(100, 3), InSequence(7, 3, kSsrcB), InSequence(103, 3)}),
         {9, 0, 0, 6, 6, 0, 0, 0, 2}},
        // 30000 is one jump (not received); 30001 follows it: a restart
        // (101..104 and 30001..30002 expected)
        {"restarted stream", Join({InSequence(100, 5), InSequence(30000, 3)}), {8, 0, 0, 6, 6, 0, 0, 0, 0}},
        // a lone jump is ignored and the stream goes on
        {"one stray jump", Join({InSequence(100, 5), {Seq(20000)}, InSequence(105, 2)}), {8, 0, 0, 6, 6, 0, 0, 0, 0}},
        // a jump forward below 3000 is loss
        {"big loss", {Seq(100), Seq(101), Seq(2101)}, {3, 0, 0, 2001, 2, 1999, 0, 0, 0}},
        {"restart backwards", Join({InSequence(1000, 5), InSequence(10, 3)}), {8, 0, 0, 6, 6, 0, 0, 0, 0}},
        {"RTCP and non-RTP apart",
         Join({InSequence(100, 3),
               {Raw(rtcpSenderReport), Raw(std::string("\x00\x01\x00\x00\x21\x12\xa4\x42", 8)), // STUN
                Raw(std::string(11, '\x80')),                                                   // too short
                Raw(std::string("\x8f\x00", 2) + std::string(60, '\0')),                        // 15 CSRCs in 62 bytes
                Raw(std::string("\x16\xfe\xfd", 3) + std::string(40, '\0'))},                   // DTLS
               InSequence(103, 2)}),
         {5, 1, 4, 4, 4, 0, 0, 0, 0}},
        // with the marker bit, payload types 72..76 are RTCP's 200..204
        {"marker and payload type 72",
         {Raw(Rtp(1, 0, kSsrcA, 0x80 | 72)), Raw(Rtp(2, 0, kSsrcA, 72))},
         {1, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"a single packet", {Seq(7)}, {1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"nothing", {}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CRtpFigures f = Feed(c.datagrams);
        EXPECT_EQ(f.packets, c.datagrams.size());
        EXPECT_EQ(f.rtp, c.want.rtp);
        EXPECT_EQ(f.rtcp, c.want.rtcp);
        EXPECT_EQ(f.other, c.want.other);
        EXPECT_EQ(f.expected, c.want.expected);
        EXPECT_EQ(f.received, c.want.received);
        EXPECT_EQ(f.lost, c.want.lost);
        EXPECT_EQ(f.duplicates, c.want.duplicates);
        EXPECT_EQ(f.late, c.want.late);
        EXPECT_EQ(f.ssrcChanges, c.want.ssrcChanges);
    }
}

TEST(RtpStatistics, CountsBytesGapsAndDrops)
{
    CRtpStatistics stats;
    const std::vector<uint64_t> arrivals = {0, 20'000, 40'000, 140'000, 160'000, 150'000};
    uint16_t seq = 1;
    for (uint64_t at : arrivals) {
        const std::string p = Rtp(seq, seq * 160u, kSsrcA);
        stats.Add(p.data(), static_cast<int>(p.size()), at, 8000);
        ++seq;
    }
    stats.Add("", 0, 200'000, 8000);
    stats.Drop(RelayDrop::Stranger);
    stats.Drop(RelayDrop::Stranger);
    stats.Drop(RelayDrop::TooLong);
    const CRtpFigures f = stats.Figures();
    EXPECT_EQ(f.packets, 7u);
    EXPECT_EQ(f.bytes, 6u * 32u);
    EXPECT_EQ(f.other, 1u);
    // the clock going back (160 ms, then 150 ms) is no gap
    EXPECT_EQ(f.longestGapUs, 100'000u);
    EXPECT_EQ(f.drops.Count(RelayDrop::Stranger), 2u);
    EXPECT_EQ(f.drops.Count(RelayDrop::TooLong), 1u);
    EXPECT_EQ(f.drops.Total(), 3u);
    EXPECT_EQ(f.clockRate, 8000u);
}

TEST(RtpStatistics, LossRatioOfALongStreamWithEveryTenthPacketLost)
{
    CRtpStatistics stats;
    for (uint32_t i = 0; i < 100'000; ++i) {
        if (i % 10 == 5)
            continue;
        const std::string p = Rtp(static_cast<uint16_t>(i), i * 160, kSsrcA);
        stats.Add(p.data(), static_cast<int>(p.size()), uint64_t{i} * 20'000, 8000);
    }
    const CRtpFigures f = stats.Figures();
    EXPECT_EQ(f.expected, 99'999u); // base is the second packet
    EXPECT_EQ(f.lost, 10'000u);
    EXPECT_EQ(f.LossPpm(), 100'001u);
    EXPECT_EQ(f.jitterUs, 0u);
}

// RFC 3550 A.8 in floating point: J += (|D| - J) / 16 over consecutive
// packets, D in timestamp units.
struct Reference {
    double jitter = 0, max = 0;
    bool first = true;
    double lastTransit = 0;
    void Add(double arrivalUnits, double timestamp)
    {
        const double transit = arrivalUnits - timestamp;
        if (!first) {
            const double d = std::fabs(transit - lastTransit);
            jitter += (d - jitter) / 16;
            max = std::max(max, jitter);
        }
        first = false;
        lastTransit = transit;
    }
};

TEST(RtpStatistics, JitterFollowsTheRfcFormulaOnKnownTransitTimes)
{
    struct Case {
        const char *name;
        uint32_t clockRate;
        uint32_t unitsPerPacket;         // 20 ms of timestamp
        std::vector<uint64_t> transitUs; // repeated over the stream
    };
    const std::vector<Case> cases = {
        {"steady", 8000, 160, {30'000}},
        {"alternating 10 ms", 8000, 160, {0, 10'000}},
        {"sawtooth", 8000, 160, {0, 5'000, 10'000, 15'000, 0, 2'000}},
        {"wideband clock", 48000, 960, {0, 10'000, 1'000, 7'000}},
        {"video clock", 90000, 1800, {4'000, 0, 12'000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CRtpStatistics stats;
        Reference reference;
        const uint64_t start = 5'000'000'000;       // any origin
        const uint32_t firstTimestamp = 0xFFFF0000; // the timestamp wraps on the way
        for (uint32_t i = 0; i < 500; ++i) {
            const uint64_t sentUs = uint64_t{i} * 20'000;
            // transit times on a 125 us grid: whole timestamp units at these rates
            const uint64_t arrivalUs = sentUs + c.transitUs[i % c.transitUs.size()];
            const uint32_t timestamp = firstTimestamp + i * c.unitsPerPacket;
            const std::string p = Rtp(static_cast<uint16_t>(i), timestamp, kSsrcA);
            stats.Add(p.data(), static_cast<int>(p.size()), start + arrivalUs, c.clockRate);
            reference.Add(static_cast<double>(arrivalUs) * c.clockRate / 1e6,
                          static_cast<double>(i) * c.unitsPerPacket);
        }
        const CRtpFigures f = stats.Figures();
        const double unitUs = 1e6 / c.clockRate;
        // the RFC's integer form rounds: within half a unit, plus the cut to whole microseconds
        EXPECT_NEAR(static_cast<double>(f.jitterUs), reference.jitter * unitUs, unitUs / 2 + 1);
        EXPECT_NEAR(static_cast<double>(f.jitterMaxUs), reference.max * unitUs, unitUs / 2 + 1);
        EXPECT_EQ(f.clockRate, c.clockRate);
    }
}

TEST(RtpStatistics, JitterOfAlternatingTransitApproachesItsStep)
{
    // |D| = 80 units (10 ms at 8000 Hz) every packet: J -> 10 ms.
    CRtpStatistics stats;
    for (uint32_t i = 0; i < 400; ++i) {
        const std::string p = Rtp(static_cast<uint16_t>(i), i * 160, kSsrcA);
        stats.Add(p.data(), static_cast<int>(p.size()), uint64_t{i} * 20'000 + (i % 2) * 10'000, 0);
    }
    const CRtpFigures f = stats.Figures();
    EXPECT_NEAR(static_cast<double>(f.jitterUs), 10'000, 100);
    EXPECT_EQ(f.clockRate, CRtpStatistics::kDefaultClockRate); // 0 means the default
}

TEST(RtpStatistics, JitterPeakOutlivesACalmEnd)
{
    CRtpStatistics stats;
    for (uint32_t i = 0; i < 600; ++i) {
        const uint64_t wobble = i < 200 && i % 2 == 1 ? 15'000 : 0; // arrival order kept
        const std::string p = Rtp(static_cast<uint16_t>(i), i * 160, kSsrcA);
        stats.Add(p.data(), static_cast<int>(p.size()), uint64_t{i} * 20'000 + wobble, 8000);
    }
    const CRtpFigures f = stats.Figures();
    EXPECT_GT(f.jitterMaxUs, 13'000u);
    EXPECT_LT(f.jitterUs, 1'000u);
}

TEST(RtpStatistics, NewSourceOrRestartDoesNotCountTheJumpAsJitter)
{
    CRtpStatistics stats;
    auto send = [&](uint16_t seq, uint32_t ts, uint32_t ssrc, uint64_t at) {
        const std::string p = Rtp(seq, ts, ssrc);
        stats.Add(p.data(), static_cast<int>(p.size()), at, 8000);
    };
    for (uint32_t i = 0; i < 50; ++i)
        send(static_cast<uint16_t>(i), i * 160, kSsrcA, uint64_t{i} * 20'000);
    // another source with an unrelated timestamp, then a restart of it
    for (uint32_t i = 0; i < 50; ++i)
        send(static_cast<uint16_t>(9000 + i), 123456789 + i * 160, kSsrcB, 1'000'000 + uint64_t{i} * 20'000);
    for (uint32_t i = 0; i < 50; ++i)
        send(static_cast<uint16_t>(40000 + i), 987654 + i * 160, kSsrcB, 2'000'000 + uint64_t{i} * 20'000);
    const CRtpFigures f = stats.Figures();
    EXPECT_EQ(f.ssrcChanges, 1u);
    EXPECT_EQ(f.lost, 0u);
    EXPECT_EQ(f.jitterMaxUs, 0u);
}

} // namespace
