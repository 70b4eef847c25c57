// A worker's call table on its way to the supervisor: it arrives whole,
// bounded (texts cut, rows beyond the page's bounds left out), and anything
// else on the line (a report, a cut or padded message) is refused; the
// supervisor's merge keeps the page's order and bounds. The live calls'
// whole records follow in pages of a snapshot: the supervisor's GET /calls
// answers the last snapshot of each worker that came complete.
#include "headless/CallTableWire.h"
#include "headless/WorkerCalls.h"
#include "headless/WorkerReporter.h"
#include "mock/JsonCheck.h"
#include "mock/TestLoop.h"
#include "records/CallRecordJson.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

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

CCallRecord LiveRecord(const std::string &callId, std::size_t padding = 0)
{
    CCallRecord record;
    record.callId = callId + std::string(padding, '\x01'); // each written as \u0001
    record.user = "alice";
    record.fromUser.packets = 10;
    return record;
}

// The Call-IDs in a GET /calls body, in order; empty when it is not one JSON array.
std::vector<std::string> CallIds(const std::string &body)
{
    std::vector<std::string> ids;
    if (!CJsonCheck::IsOneValue(body.substr(0, body.size() - 1)) || body.back() != '\n')
        return {{"not JSON: " + body}};
    for (std::size_t at = body.find("\"call_id\":\""); at != std::string::npos;
         at = body.find("\"call_id\":\"", at + 1)) {
        const std::size_t start = at + 11;
        ids.push_back(body.substr(start, body.find_first_of("\\\"", start) - start));
    }
    return ids;
}

TEST(CallTableWire, LiveRecordsGoInPagesOfWholeLines)
{
    // Thirty calls of about 7 KiB each: several pages, every line whole.
    std::vector<CCallRecord> records;
    for (int i = 0; i < 30; ++i)
        records.push_back(LiveRecord("c" + std::to_string(i), 1000));
    const std::vector<std::string> pages = CallTableWire::EncodeLive(7, records);
    ASSERT_GT(pages.size(), 2u);
    std::string lines;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(pages[i].size(), CallTableWire::kMaxPageBytes);
        EXPECT_TRUE(CallTableWire::IsCallsMessage(pages[i]));
        CallTableWire::LivePage page;
        ASSERT_TRUE(CallTableWire::DecodeLive(pages[i], page));
        EXPECT_EQ(page.snapshot, 7u);
        EXPECT_EQ(page.page, i);
        EXPECT_EQ(page.last, i + 1 == pages.size());
        lines.append(page.lines);
    }
    std::string expected;
    for (const CCallRecord &record : records)
        expected += CCallRecordJson::Line(record);
    EXPECT_EQ(lines, expected);

    // No calls: one empty last page.
    const std::vector<std::string> none = CallTableWire::EncodeLive(8, {});
    ASSERT_EQ(none.size(), 1u);
    CallTableWire::LivePage empty;
    ASSERT_TRUE(CallTableWire::DecodeLive(none[0], empty));
    EXPECT_TRUE(empty.last);
    EXPECT_TRUE(empty.lines.empty());

    // Refused, page left untouched: a table, a cut line, a cut header, a bad flag.
    const std::string one = CallTableWire::EncodeLive(9, {LiveRecord("x")})[0];
    std::string badFlag = one;
    badFlag[CallTableWire::kLiveHeaderBytes - 1] = 2;
    for (const std::string &message : {CallTableWire::Encode({}), one.substr(0, one.size() - 1),
                                       one.substr(0, CallTableWire::kLiveHeaderBytes - 1), badFlag}) {
        CallTableWire::LivePage page;
        page.snapshot = 42;
        EXPECT_FALSE(CallTableWire::DecodeLive(message, page));
        EXPECT_EQ(page.snapshot, 42u);
    }
}

TEST(WorkerCalls, CallsListsEveryWorkersLastCompleteSnapshot)
{
    CWorkerCalls calls(2);
    EXPECT_EQ(calls.LiveCallsJson(), "[\n]\n");
    std::vector<CCallRecord> many;
    for (int i = 0; i < 20; ++i)
        many.push_back(LiveRecord("w0-" + std::to_string(i), 1000));
    std::vector<std::string> expected;
    for (const CCallRecord &record : many)
        expected.push_back(record.callId.substr(0, record.callId.find('\x01')));
    ASSERT_TRUE(calls.Take(1, CallTableWire::Encode({})));
    for (const std::string &page : CallTableWire::EncodeLive(1, {LiveRecord("w1-a")}))
        ASSERT_TRUE(calls.Take(1, page));
    ASSERT_TRUE(calls.Take(0, CallTableWire::Encode({})));
    const std::vector<std::string> pages = CallTableWire::EncodeLive(1, many);
    ASSERT_GT(pages.size(), 1u);
    for (const std::string &page : pages)
        ASSERT_TRUE(calls.Take(0, page));
    std::vector<std::string> both = expected;
    both.push_back("w1-a");
    EXPECT_EQ(CallIds(calls.LiveCallsJson()), both);

    // A snapshot missing a page (the line was full) is not taken: the last
    // complete one stays until the next comes whole.
    const std::vector<std::string> next = CallTableWire::EncodeLive(2, {LiveRecord("w0-new")});
    const std::vector<std::string> spoilt = CallTableWire::EncodeLive(3, many);
    for (std::size_t i = 0; i < spoilt.size(); ++i) {
        if (i != 1) {
            ASSERT_TRUE(calls.Take(0, spoilt[i]));
        }
    }
    EXPECT_EQ(CallIds(calls.LiveCallsJson()), both);
    ASSERT_TRUE(calls.Take(0, next[0]));
    EXPECT_EQ(CallIds(calls.LiveCallsJson()), (std::vector<std::string>{"w0-new", "w1-a"}));
}

// A worker whose calls are more than the line holds at once: they go as it
// drains, in order, and the engine's loop never waits for the supervisor.
TEST(WorkerReporter, MessagesBeyondTheLinesRoomGoAsItDrains)
{
    std::array<int, 2> line{};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, line.data()), 0);
    constexpr int kMessages = 40; // 2.4 MiB, ten times what the line holds
    CWorkerReporter reporter(line[0], [] { return CEngineReport{}; });
    reporter.SendAlso([] {
        std::vector<std::string> messages;
        for (int i = 0; i < kMessages; ++i)
            messages.push_back(std::string(60000, static_cast<char>('A' + i % 26)) + std::to_string(i));
        return messages;
    });
    reporter.Start();

    std::vector<std::string> received;
    std::vector<char> buffer(128 * 1024);
    const bool all = CTestLoop::PumpUntil(
        [&] {
            // A supervisor that reads one message a turn.
            const ssize_t n = recv(line[1], buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0 && static_cast<std::size_t>(n) != sizeof(CEngineReport))
                received.emplace_back(buffer.data(), static_cast<std::size_t>(n));
            return received.size() >= static_cast<std::size_t>(kMessages);
        },
        std::chrono::seconds(10));
    close(line[1]);
    ASSERT_TRUE(all) << received.size();
    for (int i = 0; i < kMessages; ++i) {
        EXPECT_TRUE(received[static_cast<std::size_t>(i)].ends_with(std::string(1, 'A' + i % 26) + std::to_string(i)))
            << i;
    }
}

} // namespace
