// The relay port range: its text, its draws, the walk a relay takes through
// it, and the independence of its generator from the envelopes' one.
#include "media/RelayPorts.h"

#include "crypt/Random.h"
#include "crypt/SipEnvelope.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

TEST(RelayPorts, RangeTextIsCheckedAtBothEnds)
{
    struct Row {
        const char *text;
        bool valid;
        int min;
        int max;
    };
    const std::vector<Row> rows = {
        {"1024-65532", true, 1024, 65532},
        {"1024-65535", true, 1024, 65535},
        {"40000-40001", true, 40000, 40001},
        {"40001-40002", true, 40001, 40002},
        {"40000-40000", true, 40000, 40000},
        {"40001-40001", false, 0, 0}, // no even port
        {"1023-2000", false, 0, 0},
        {"2000-65536", false, 0, 0},
        {"3000-2000", false, 0, 0},
        {"0-0", false, 0, 0},
        {"", false, 0, 0},
        {"-", false, 0, 0},
        {"2000", false, 0, 0},
        {"2000-", false, 0, 0},
        {"-3000", false, 0, 0},
        {"+2000-3000", false, 0, 0},
        {"2000-+3000", false, 0, 0},
        {" 2000-3000", false, 0, 0},
        {"2000 -3000", false, 0, 0},
        {"2000-3000 ", false, 0, 0},
        {"2000-3000-4000", false, 0, 0},
        {"2000:3000", false, 0, 0},
        {"0x800-3000", false, 0, 0},
        {"99999999999-3000", false, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        int min = -1;
        int max = -1;
        EXPECT_EQ(CRelayPorts::ParseRange(row.text, min, max), row.valid);
        EXPECT_EQ(min, row.valid ? row.min : -1);
        EXPECT_EQ(max, row.valid ? row.max : -1);
        CRelayPorts ports(1);
        EXPECT_EQ(ports.SetRange(row.min, row.max), row.valid);
        EXPECT_EQ(ports.Min(), row.valid ? row.min : CRelayPorts::kDefaultMin);
    }
    EXPECT_EQ(CRelayPorts::DescribeBadRange("9-8"),
              "media ports \"9-8\" are not a range MIN-MAX with 1024 <= MIN <= MAX <= 65535 that holds an even port");
}

TEST(RelayPorts, DrawsAreEvenPortsSpreadOverTheRange)
{
    struct Row {
        int min;
        int max;
        int count;
    };
    for (const Row row : {Row{1024, 65532, 32255}, Row{3001, 3010, 5}, Row{65534, 65535, 1}}) {
        SCOPED_TRACE(row.min);
        CRelayPorts ports(7);
        ASSERT_TRUE(ports.SetRange(row.min, row.max));
        EXPECT_EQ(ports.Count(), row.count);
        std::set<int> seen;
        for (int i = 0; i < 5000; ++i) {
            const int port = ports.Draw();
            ASSERT_EQ(port % 2, 0) << port;
            ASSERT_GE(port, row.min);
            ASSERT_LE(port, row.max);
            seen.insert(port);
        }
        EXPECT_GE(seen.size(), std::min<size_t>(static_cast<size_t>(row.count), 4000u));
    }
}

// A relay's tries: every even port of the range exactly once, those held by
// live relays left out, starting at a different port each time.
TEST(RelayPorts, WalkOffersEveryFreePortOnce)
{
    CRelayPorts ports(11);
    ASSERT_TRUE(ports.SetRange(2001, 2200)); // 2002 .. 2200: 100 even ports
    const std::set<int> held = {2002, 2100, 2200};
    for (int port : held)
        ports.Hold(port);
    ports.Hold(2002); // holding twice counts once
    EXPECT_EQ(ports.HeldCount(), 3);

    std::set<int> firsts;
    for (int walkNumber = 0; walkNumber < 20; ++walkNumber) {
        CRelayPorts::CWalk walk(ports);
        std::vector<int> offered;
        for (int port = walk.Next(); port != 0; port = walk.Next())
            offered.push_back(port);
        EXPECT_EQ(walk.Next(), 0) << "a finished walk stays finished";
        const std::set<int> distinct(offered.begin(), offered.end());
        ASSERT_EQ(distinct.size(), offered.size()) << "a port offered twice";
        ASSERT_EQ(offered.size(), 97u);
        for (int port : offered) {
            ASSERT_EQ(port % 2, 0);
            ASSERT_GE(port, 2002);
            ASSERT_LE(port, 2200);
            ASSERT_EQ(held.count(port), 0u) << port;
        }
        firsts.insert(offered.front());
    }
    EXPECT_GT(firsts.size(), 10u);

    ports.Release(2100);
    ports.Release(2100);
    EXPECT_EQ(ports.HeldCount(), 2);
    EXPECT_FALSE(ports.IsHeld(2100));
}

// Workers sharing one range: each walks and draws its own share alone, the
// shares together are the range, and a share may be empty.
TEST(RelayPorts, SharesSplitTheRangeWithoutOverlap)
{
    struct Row {
        int min;
        int max;
        int workers;
        std::vector<int> sizes; // even ports of each share
    };
    const std::vector<Row> rows = {
        {2000, 2006, 2, {2, 2}},                 // 2000 2004 | 2002 2006
        {2001, 2007, 2, {1, 2}},                 // 2004 | 2002 2006
        {2002, 2010, 3, {2, 1, 2}},              // 2004 2010 | 2006 | 2002 2008
        {2000, 2002, 4, {1, 1, 0, 0}},           // 2000 | 2002 | - | -
        {40000, 40000, 2, {1, 0}},               // one port: the other share is empty
        {1024, 65532, 3, {10752, 10751, 10752}}, // the default range
        {3000, 3100, 1, {51}},                   // one engine: the whole range
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.min) + "-" + std::to_string(row.max) + " / " + std::to_string(row.workers));
        std::set<int> all;
        for (int index = 0; index < row.workers; ++index) {
            CRelayPorts ports(static_cast<uint64_t>(index) + 5);
            ASSERT_TRUE(ports.SetShare(index, row.workers));
            ASSERT_TRUE(ports.SetRange(row.min, row.max)); // the share outlives a new range
            const int size = row.sizes[static_cast<size_t>(index)];
            EXPECT_EQ(ports.Count(), size);
            EXPECT_EQ(CRelayPorts::ShareSize(row.min, row.max, index, row.workers), size);
            CRelayPorts::CWalk walk(ports);
            std::set<int> offered;
            for (int port = walk.Next(); port != 0; port = walk.Next()) {
                EXPECT_EQ(port % 2, 0);
                EXPECT_EQ(port / 2 % row.workers, index) << port;
                EXPECT_TRUE(offered.insert(port).second) << port;
                EXPECT_TRUE(all.insert(port).second) << port << " is in two shares";
            }
            EXPECT_EQ(static_cast<int>(offered.size()), size);
            for (int i = 0; i < 200; ++i) {
                const int drawn = ports.Draw();
                if (size == 0) {
                    EXPECT_EQ(drawn, 0);
                } else {
                    EXPECT_EQ(offered.count(drawn), 1u) << drawn;
                }
            }
        }
        CRelayPorts whole(1);
        ASSERT_TRUE(whole.SetRange(row.min, row.max));
        EXPECT_EQ(static_cast<int>(all.size()), whole.Count()) << "the shares leave ports out";
    }
    CRelayPorts ports(1);
    EXPECT_FALSE(ports.SetShare(2, 2));
    EXPECT_FALSE(ports.SetShare(-1, 2));
    EXPECT_FALSE(ports.SetShare(0, 0));
    EXPECT_EQ(ports.Count(), 32255) << "a refused share leaves the whole range";
}

// The envelopes re-seed the process generator with the time on every wrap;
// relay ports must neither follow it nor move it.
TEST(RelayPorts, GeneratorIsIndependentOfTheEnvelopeGenerator)
{
    // Relay draws leave the envelope generator's sequence as it was.
    ProcessRandom::Seed(12345);
    std::vector<int> expected;
    for (int i = 0; i < 8; ++i)
        expected.push_back(ProcessRandom::Draw());
    ProcessRandom::Seed(12345);
    std::vector<int> interleaved;
    CRelayPorts ports;
    for (int i = 0; i < 8; ++i) {
        for (int k = 0; k < 100; ++k)
            ports.Draw();
        CRelayPorts::CWalk walk(ports);
        walk.Next();
        interleaved.push_back(ProcessRandom::Draw());
    }
    EXPECT_EQ(interleaved, expected);

    // Envelopes wrapped between draws (each re-seeds with the time) leave
    // the relay sequence as it was.
    CRelayPorts quiet(99);
    CRelayPorts busy(99);
    const CSipEnvelope envelope;
    std::vector<char> wrapped(static_cast<size_t>(CSipEnvelope::kWorkArea));
    for (int i = 0; i < 200; ++i) {
        int length = 0;
        envelope.EncryptData("SIP/2.0 100 Trying\r\n\r\n", 22, wrapped.data(), length);
        ProcessRandom::Seed(static_cast<uint32_t>(i));
        ASSERT_EQ(busy.Draw(), quiet.Draw()) << i;
    }

    // Two generators made in the same second are not seeded alike.
    CRelayPorts first;
    CRelayPorts second;
    std::vector<int> a;
    std::vector<int> b;
    for (int i = 0; i < 16; ++i) {
        a.push_back(first.Draw());
        b.push_back(second.Draw());
    }
    EXPECT_NE(a, b);
}

} // namespace
