// The call record's JSON line: a golden line, and one line within its bound
// whatever the network put into the strings.
#include "records/CallRecordJson.h"

#include "tests/mock/JsonCheck.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Builds call records and checks the single JSON line that CCallRecordJson::Line makes of them.
// AnsweredCall fills every field of a two-direction call, and the golden test compares its line
// byte for byte. The other tests either start from that record or start from an empty one. Refused
// and running calls must print their absent legs, times and reasons as null. The hostile-string
// test feeds every byte value, line breaks, oversized controls, invalid UTF-8 and maximal counters
// through Line, and requires exactly one newline-terminated JSON value within kMaxLineBytes,
// marked truncated only when a string was cut.
uint32_t Ip(const char *text)
{
    // inet_addr gives the address in network byte order; the golden line shows it printed back as
    // dotted text, so the record's IP fields take that order.
    return inet_addr(text);
}

CCallRecord AnsweredCall()
{
    CCallRecord r;
    r.callId = "a84b4c76e66710@pc33.example.com";
    r.user = "alice";
    r.relayPort = 40002;
    r.userIp = Ip("192.0.2.10");
    r.userPort = 4000;
    r.farIp = Ip("198.51.100.7");
    r.farPort = 5004;
    // Times are microseconds since 1970; 1'700'000'000 s prints as 2023-11-14T22:13:20.000Z in the
    // golden line.
    r.startUs = 1'700'000'000'000'000;
    r.answeredUs = 1'700'000'002'500'000;
    r.endUs = 1'700'000'062'750'400;
    r.reason = CallEnd::Bye;
    r.fromUser.packets = 3000;
    r.fromUser.bytes = 516000;
    r.fromUser.rtp = 2990;
    r.fromUser.rtcp = 10;
    // With 3300 expected and 330 lost, loss_ratio comes out as 330/3300 = 0.100000, printed with
    // six decimals.
    r.fromUser.expected = 3300;
    r.fromUser.received = 2970;
    r.fromUser.lost = 330;
    r.fromUser.duplicates = 20;
    r.fromUser.late = 3;
    // Microsecond figures print as milliseconds with three decimals: 1250 us gives
    // "jitter_ms":1.250 and 180'000 us gives 180.000.
    r.fromUser.jitterUs = 1250;
    r.fromUser.jitterMaxUs = 4125;
    r.fromUser.longestGapUs = 180'000;
    r.fromUser.clockRate = 8000;
    // One bump of Stranger shows up as "stranger":1, while the drop reasons that were never bumped
    // still appear with 0.
    r.fromUser.drops.Bump(RelayDrop::Stranger);
    // The to-user direction carries only an "other" datagram, so its rtp, rtcp, loss and jitter
    // figures print as zeros.
    r.toUser.packets = 1;
    r.toUser.other = 1;
    r.toUser.bytes = 12;
    r.toUser.ssrcChanges = 2;
    r.toUser.drops.Bump(RelayDrop::TooLong);
    r.toUser.drops.Bump(RelayDrop::UnknownLeg);
    return r;
}

TEST(CallRecordJson, GoldenLine)
{
    // duration_s is end minus answered: 62.7504 s minus 2.5 s gives 60.250. The extra 0.4 ms is
    // lost because only three decimals are printed; the start time does not enter it.
    const std::string expected =
        R"({"call_id":"a84b4c76e66710@pc33.example.com","user":"alice","relay_port":40002,)"
        R"("user_leg":"192.0.2.10:4000","far_leg":"198.51.100.7:5004",)"
        R"("start":"2023-11-14T22:13:20.000Z","answered":"2023-11-14T22:13:22.500Z","end":"2023-11-14T22:14:22.750Z",)"
        R"("reason":"bye","duration_s":60.250,)"
        R"("from_user":{"packets":3000,"bytes":516000,"rtp":2990,"rtcp":10,"other":0,"expected":3300,"received":2970,)"
        R"("lost":330,"loss_ratio":0.100000,"duplicates":20,"late":3,"jitter_ms":1.250,"jitter_max_ms":4.125,)"
        R"("longest_gap_ms":180.000,"ssrc_changes":0,"clock_rate":8000,)"
        R"("dropped":{"stranger":1,"forbidden_destination":0,"bad_envelope":0,"too_long":0,"unknown_leg":0}},)"
        R"("to_user":{"packets":1,"bytes":12,"rtp":0,"rtcp":0,"other":1,"expected":0,"received":0,)"
        R"("lost":0,"loss_ratio":0.000000,"duplicates":0,"late":0,"jitter_ms":0.000,"jitter_max_ms":0.000,)"
        R"("longest_gap_ms":0.000,"ssrc_changes":2,"clock_rate":0,)"
        R"("dropped":{"stranger":0,"forbidden_destination":0,"bad_envelope":0,"too_long":1,"unknown_leg":1}},)"
        R"("truncated":false})"
        "\n";
    // The line must match in full, including field order, the drops object inside each direction,
    // and the closing newline.
    EXPECT_EQ(CCallRecordJson::Line(AnsweredCall()), expected);
}

TEST(CallRecordJson, UnansweredRefusedAndRunningCalls)
{
    CCallRecord refused;
    refused.callId = "x";
    refused.startUs = 1'700'000'000'000'000;
    // A refused call ends at its start and is never answered, so its duration prints as 0.000.
    refused.endUs = refused.startUs;
    refused.reason = CallEnd::RelayRefused;
    const std::string line = CCallRecordJson::Line(refused);
    EXPECT_NE(line.find(R"("relay_port":0,"user_leg":null,"far_leg":null,)"), std::string::npos) << line;
    EXPECT_NE(
        line.find(R"("answered":null,"end":"2023-11-14T22:13:20.000Z","reason":"relay_refused","duration_s":0.000,)"),
        std::string::npos)
        << line;

    CCallRecord running = AnsweredCall();
    running.reason = CallEnd::Running;
    // A running call prints end and reason as null, but duration still runs from the answer to
    // this end time: 1'500'000 us gives 1.500.
    running.endUs = running.answeredUs + 1'500'000; // the snapshot's time
    const std::string live = CCallRecordJson::Line(running);
    EXPECT_NE(live.find(R"("end":null,"reason":null,"duration_s":1.500,)"), std::string::npos) << live;

    // Each final reason needs a non-empty name made only of lower-case letters and underscores, as
    // in "bye" and "relay_refused".
    for (CallEnd reason :
         {CallEnd::Bye, CallEnd::ByeUnanswered, CallEnd::Silence, CallEnd::ServerStop, CallEnd::RelayRefused}) {
        EXPECT_FALSE(CCallRecord::ReasonName(reason).empty());
        EXPECT_EQ(CCallRecord::ReasonName(reason).find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
    }
}

TEST(CallRecordJson, HostileStringsGiveOneValidLineWithinTheBound)
{
    // All 256 byte values, NUL included, so the escaping meets every control, quote, backslash and
    // non-UTF-8 byte.
    std::string everyByte;
    for (int i = 0; i < 256; ++i)
        everyByte += static_cast<char>(i);
    struct Case {
        const char *name;
        std::string callId;
        std::string user;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {"every byte", everyByte, everyByte, false},
        {"line breaks and quotes", "a\r\n{\"x\":1}\n\"", "b\\\n", false},
        {"longest controls", std::string(5000, '\x01'), std::string(5000, '\x1f'), true},
        {"longest invalid UTF-8", std::string(70000, '\xff'), std::string(70000, '\xc0'), true},
        {"long but within", std::string(CCallRecordJson::kMaxCallIdBytes, 'c'), "u", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CCallRecord r = AnsweredCall();
        r.callId = c.callId;
        r.user = c.user;
        for (CRtpFigures *f : {&r.fromUser, &r.toUser}) {
            // Setting every counter to its maximum makes each number as long as it can be, so the
            // length bound is tested at its worst.
            f->packets = f->bytes = f->expected = f->received = f->duplicates = f->late = UINT64_MAX;
            f->jitterUs = f->jitterMaxUs = f->longestGapUs = f->ssrcChanges = f->lost = UINT64_MAX;
            f->clockRate = UINT32_MAX;
        }
        const std::string line = CCallRecordJson::Line(r);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        // Exactly one newline, and it is the last byte, so each record stays one line even when
        // the input holds \n or \r.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\r'), 0);
        EXPECT_LE(line.size(), CCallRecordJson::kMaxLineBytes);
        // The trailing newline is dropped first, because the check takes the text of a single JSON
        // value.
        EXPECT_TRUE(CJsonCheck::IsOneValue(std::string_view(line).substr(0, line.size() - 1)));
        EXPECT_NE(line.find(c.truncated ? R"("truncated":true})" : R"("truncated":false})"), std::string::npos);
    }
}

} // namespace
