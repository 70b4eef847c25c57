// A worker's call table on its way to the supervisor: it arrives whole,
// bounded (texts cut, rows beyond the page's bounds left out), and anything
// else on the line (a report, a cut or padded message) is refused; the
// supervisor's merge keeps the page's order and bounds.
#include "headless/CallTableWire.h"
#include "headless/WorkerCalls.h"

#include <gtest/gtest.h>

#include <string>

namespace {

CCallSource::Call MakeCall(const std::string &user, int64_t startMs, int64_t endMs = 0)
{
    CCallSource::Call call;
    call.user = user;
    call.callId = "id-" + user;
    call.startMs = startMs;
    call.endMs = endMs;
    call.endReason = endMs > 0 ? "bye" : "";
    call.packets = {120, -1};
    call.lossPercent = {0.5, -1};
    call.jitterMs = {2.25, -1};
    return call;
}

TEST(CallTableWire, ATableArrivesWholeWithHostileTextCut)
{
    CCallSource::Table table;
    table.live = {MakeCall("<img src=x onerror=alert(1)>", 1000), MakeCall(std::string(300, 'a'), 2000)};
    table.live[0].callId = std::string("a\0\"\n", 4);
    table.liveTotal = 1234;
    table.ended = {MakeCall("bob", 500, 900)};

    CCallSource::Table read;
    ASSERT_TRUE(CallTableWire::Decode(CallTableWire::Encode(table), read));
    ASSERT_EQ(read.live.size(), 2u);
    EXPECT_EQ(read.liveTotal, 1234u);
    EXPECT_EQ(read.live[0].user, "<img src=x onerror=alert(1)>");
    EXPECT_EQ(read.live[0].callId, std::string("a\0\"\n", 4));
    EXPECT_EQ(read.live[1].user, std::string(CCallSource::kMaxText, 'a'));
    EXPECT_EQ(read.live[1].startMs, 2000);
    EXPECT_EQ(read.live[0].packets, (std::array<int64_t, 2>{120, -1}));
    EXPECT_EQ(read.live[0].jitterMs, (std::array<double, 2>{2.25, -1}));
    ASSERT_EQ(read.ended.size(), 1u);
    EXPECT_EQ(read.ended[0].endReason, "bye");
    EXPECT_EQ(read.ended[0].endMs, 900);
}

TEST(CallTableWire, AFullTableStaysWithinItsBound)
{
    CCallSource::Table table;
    for (int i = 0; i < 300; ++i)
        table.live.push_back(MakeCall(std::string(100, 'u'), i));
    for (int i = 0; i < 80; ++i)
        table.ended.push_back(MakeCall(std::string(100, 'e'), i, i + 1));
    const std::string message = CallTableWire::Encode(table);
    EXPECT_LE(message.size(), CallTableWire::kMaxBytes);
    CCallSource::Table read;
    ASSERT_TRUE(CallTableWire::Decode(message, read));
    EXPECT_EQ(read.live.size(), CCallSource::kMaxLive);
    EXPECT_EQ(read.ended.size(), CCallSource::kMaxEnded);
}

TEST(CallTableWire, AnythingButOneWholeTableIsRefused)
{
    CCallSource::Table table;
    table.live = {MakeCall("alice", 1)};
    const std::string good = CallTableWire::Encode(table);
    std::string tooMany = good;
    tooMany[CallTableWire::kMagic.size() + 8] = static_cast<char>(0xff); // live count 255 + ...
    std::string longText = good;
    longText[CallTableWire::kMagic.size() + 12] = static_cast<char>(CCallSource::kMaxText + 1);
    const struct {
        const char *name;
        std::string message;
    } rows[] = {
        {"empty", ""},
        {"a report's bytes", std::string(200, '\0')},
        {"the magic alone", std::string(CallTableWire::kMagic)},
        {"cut short", good.substr(0, good.size() - 1)},
        {"with a byte more", good + "x"},
        {"more rows than the bound", tooMany},
        {"a text longer than the bound", longText},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        CCallSource::Table read;
        read.liveTotal = 77;
        EXPECT_FALSE(CallTableWire::Decode(row.message, read));
        EXPECT_EQ(read.liveTotal, 77u) << "left untouched";
    }
}

TEST(WorkerCalls, MergesTheWorkersTablesInThePagesOrder)
{
    CWorkerCalls calls(2);
    CCallSource::Table first;
    first.live = {MakeCall("a", 30), MakeCall("b", 10)};
    first.liveTotal = 2;
    first.ended = {MakeCall("old", 1, 5)};
    CCallSource::Table second;
    second.live = {MakeCall("c", 20)};
    second.liveTotal = 500;
    second.ended = {MakeCall("new", 2, 9)};
    second.live[0].worker = 7; // a worker speaks for itself only
    ASSERT_TRUE(calls.Take(0, CallTableWire::Encode(first)));
    ASSERT_TRUE(calls.Take(1, CallTableWire::Encode(second)));
    EXPECT_FALSE(calls.Take(2, CallTableWire::Encode(second))) << "no such worker";
    EXPECT_FALSE(calls.Take(0, "not a table"));

    const CCallSource::Table merged = calls.Calls();
    EXPECT_EQ(merged.liveTotal, 502u);
    ASSERT_EQ(merged.live.size(), 3u);
    EXPECT_EQ(merged.live[0].user, "b");
    EXPECT_EQ(merged.live[1].user, "c");
    EXPECT_EQ(merged.live[1].worker, 1);
    EXPECT_EQ(merged.live[2].user, "a");
    EXPECT_EQ(merged.live[2].worker, 0);
    ASSERT_EQ(merged.ended.size(), 2u);
    EXPECT_EQ(merged.ended[0].user, "new");
}

} // namespace
