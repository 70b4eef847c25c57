// Every way a relay ends gives one record with its reason, through a running
// engine on the real loop: BYE answered, BYE unanswered, the silence sweep,
// a clean stop, a refusal by the relay bound. The records reach the file as
// one valid JSON line each, whatever the Call-ID holds.
#include "engine/CallRecordFile.h"
#include "engine/MainObject.h"
#include "engine/OperatorMessage.h"
#include "media/SessionMedia.h"
#include "media/SessionMediaList.h"
#include "mock/JsonCheck.h"
#include "mock/SampleSip.h"
#include "mock/StandInSipServer.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"
#include "records/CallRecordJson.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace {

constexpr int kStartTries = 5;
using samplesip::AudioSdp;
using samplesip::WithBody;

std::string RtpPacket(uint16_t seq)
{
    // 20 ms of 8000 Hz audio per packet.
    return samplesip::Rtp(seq, seq * 160U, 0x11000000, 0, 172);
}

class CallRecordEnds : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetOperatorMessageSink([](const std::string &, const std::string &, OperatorIcon) {});
        engine = std::make_unique<CMainObject>();
        engine->OnCallEnded([this](const CCallRecord &record) { records.push_back(record); });
        for (int i = 0; i < kStartTries && listenPort == 0; ++i) {
            const int port = CTestLoop::FreeUdpPort();
            if (engine->Start("127.0.0.1", port, "127.0.0.1", server.Port()) == 1)
                listenPort = port;
        }
        ASSERT_NE(listenPort, 0);
        alice = std::make_unique<CTestTunnelUser>(listenPort);
    }
    void TearDown() override
    {
        engine.reset();
        SetOperatorMessageSink({});
    }

    // alice's INVITE for callID; the server's copy.
    std::optional<CTestUdpSocket::Datagram> Invite(const std::string &callID)
    {
        const std::string invite =
            WithBody(alice->MakeRequest("INVITE", "alice", "bob", callID, 1), AudioSdp("127.0.0.1", userMedia.Port()));
        EXPECT_TRUE(alice->Send(invite));
        return server.Receive();
    }
    // The server's 200 OK with SDP, ACK, and ten RTP packets from the user.
    void AnswerAndTalk(const std::string &callID, const CTestUdpSocket::Datagram &invite)
    {
        const std::string ok =
            WithBody(CStandInSipServer::MakeResponse(invite.bytes, "200 OK"), AudioSdp("127.0.0.1", farMedia.Port()));
        ASSERT_TRUE(server.SendTo(invite.fromPort, ok));
        ASSERT_TRUE(alice->Receive().has_value());
        ASSERT_TRUE(alice->Send(alice->MakeRequest("ACK", "alice", "bob", callID, 1)));
        ASSERT_TRUE(server.Receive().has_value());
        const CSessionMedia *relay = engine->mediaList->FindMedia({callID, "alice"});
        ASSERT_NE(relay, nullptr);
        for (uint16_t seq = 1; seq <= 10; ++seq) {
            ASSERT_TRUE(userMedia.SendRaw(relay->relayPort, CTestTunnelUser::WrapRTP(RtpPacket(seq))));
            ASSERT_TRUE(farMedia.ReceiveBytes().has_value());
        }
    }
    void Bye(const std::string &callID, bool answered)
    {
        ASSERT_TRUE(alice->Send(alice->MakeRequest("BYE", "alice", "bob", callID, 2)));
        const auto bye = server.Receive();
        ASSERT_TRUE(bye.has_value());
        if (answered) {
            ASSERT_TRUE(server.Answer(*bye, "200 OK"));
            ASSERT_TRUE(alice->Receive().has_value());
        }
    }
    void Ticks(uint64_t seconds)
    {
        for (uint64_t i = 0; i < seconds; ++i)
            engine->OnTimer(CMainObject::kTimerRates);
    }

    CStandInSipServer server;
    std::unique_ptr<CMainObject> engine;
    std::unique_ptr<CTestTunnelUser> alice;
    int listenPort = 0;
    CTestUdpSocket userMedia;
    CTestUdpSocket farMedia;
    std::vector<CCallRecord> records;
};

} // namespace

TEST_F(CallRecordEnds, EachEndGivesOneRecordWithItsReason)
{
    enum class How { ByeAnswered, ByeUnanswered, Silence, Stop };
    struct Case {
        How how;
        CallEnd reason;
    };
    const Case cases[] = {
        {How::ByeAnswered, CallEnd::Bye},
        {How::ByeUnanswered, CallEnd::ByeUnanswered},
        {How::Silence, CallEnd::Silence},
        {How::Stop, CallEnd::ServerStop},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string callID = "ends-" + std::to_string(n++) + "@alice";
        SCOPED_TRACE(callID);
        records.clear();
        const auto invite = Invite(callID);
        ASSERT_TRUE(invite.has_value());
        AnswerAndTalk(callID, *invite);
        const int port = engine->mediaList->FindMedia({callID, "alice"})->relayPort;
        ASSERT_TRUE(records.empty());
        switch (c.how) {
        case How::ByeAnswered:
            Bye(callID, true);
            // The record goes with the BYE's answer; the relay stays for
            // retransmissions and gives no second record when it goes.
            ASSERT_EQ(records.size(), 1U);
            Ticks(CSessionMediaList::kEndedSeconds + 1);
            EXPECT_EQ(engine->mediaList->FindMedia({callID, "alice"}), nullptr);
            break;
        case How::ByeUnanswered:
            Bye(callID, false);
            Ticks(2 * CSessionMediaList::kEndedSeconds);
            EXPECT_TRUE(records.empty());
            Ticks(1);
            break;
        case How::Silence:
            engine->OnTimer(CMainObject::kTimerIdleMedia);
            EXPECT_TRUE(records.empty());
            engine->OnTimer(CMainObject::kTimerIdleMedia);
            break;
        case How::Stop:
            engine->Stop();
            EXPECT_TRUE(records.empty()) << "a stop leaves relays relaying";
            engine->EndAllCalls();
            ASSERT_TRUE(engine->Start("127.0.0.1", listenPort, "127.0.0.1", server.Port()));
            break;
        }
        ASSERT_EQ(records.size(), 1U);
        const CCallRecord &record = records.front();
        EXPECT_EQ(record.reason, c.reason);
        EXPECT_EQ(record.callId, callID);
        EXPECT_EQ(record.user, "alice");
        EXPECT_EQ(record.relayPort, port);
        EXPECT_EQ(record.userPort, userMedia.Port());
        EXPECT_EQ(record.farPort, farMedia.Port());
        EXPECT_NE(record.startUs, 0);
        EXPECT_GE(record.answeredUs, record.startUs);
        EXPECT_GE(record.endUs, record.answeredUs);
        EXPECT_EQ(record.fromUser.packets, 10U);
        EXPECT_EQ(record.fromUser.rtp, 10U);
        EXPECT_EQ(record.fromUser.lost, 0U);
        EXPECT_EQ(record.toUser.packets, 0U);
        EXPECT_EQ(engine->callOutcomes.Ended(c.reason), 1U);
    }
    EXPECT_EQ(engine->callOutcomes.duration.count, 4U);
}

// Over the bound, the call goes on without a relay and its record says so.
TEST_F(CallRecordEnds, CallRefusedARelayByTheBoundHasARecord)
{
    engine->SetMaxRelays(1);
    ASSERT_TRUE(Invite("first@alice").has_value());
    ASSERT_TRUE(records.empty());
    ASSERT_TRUE(Invite("second@alice").has_value());
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].reason, CallEnd::RelayRefused);
    EXPECT_EQ(records[0].callId, "second@alice");
    EXPECT_EQ(records[0].relayPort, 0);
    EXPECT_EQ(engine->callOutcomes.Ended(CallEnd::RelayRefused), 1U);
    EXPECT_EQ(engine->callOutcomes.duration.count, 0U);
}

// Records go to the file one line each, valid JSON even for a Call-ID of
// control characters, quotes, backslashes and bytes that are not UTF-8.
TEST_F(CallRecordEnds, RecordFileHasOneValidLinePerCallEvenForAHostileCallId)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath("calls.jsonl").toStdString();
    ASSERT_EQ(engine->callRecords->Open(path), 0);
    std::string hostile = "a\x01\x1f\"q\\\x7f\xff\xfe\xc3(\xe2\x82" + std::string(200, '\x80') + "@x";
    ASSERT_LT(hostile.size(), 256U);
    for (const std::string &callID : {std::string("plain@alice"), hostile}) {
        const auto invite = Invite(callID);
        ASSERT_TRUE(invite.has_value());
        AnswerAndTalk(callID, *invite);
        Bye(callID, true);
    }
    engine->callRecords->Flush();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[1].callId, hostile);
    std::ifstream in(path, std::ios::binary);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        EXPECT_TRUE(CJsonCheck::IsOneValue(line)) << line;
        EXPECT_NE(line.find("\"reason\":\"bye\""), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(engine->callRecords->Written(), 2U);
    EXPECT_EQ(engine->callRecords->Lost(), 0U);
}

// Flooding cannot grow the queue: a file that takes nothing (not opened)
// keeps at most its bound waiting, the rest counted lost.
TEST(CallRecordFile, QueueIsBoundedAndLossesCounted)
{
    CCallRecordFile file;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath("missing/calls.jsonl").toStdString();
    EXPECT_NE(file.Open(path), 0);
    CCallRecord record;
    record.callId = "x";
    record.reason = CallEnd::Bye;
    for (std::size_t i = 0; i < CCallRecordFile::kMaxWaiting + 10; ++i)
        file.Write(record);
    EXPECT_EQ(file.Waiting(), CCallRecordFile::kMaxWaiting);
    EXPECT_EQ(file.Lost(), 10U);
    // Once the file can be had (SIGHUP after the operator mended it), the
    // waiting lines go.
    ASSERT_TRUE(QDir(dir.path()).mkdir("missing"));
    EXPECT_EQ(file.Reopen(), 0);
    file.Flush();
    EXPECT_EQ(file.Waiting(), 0U);
    EXPECT_EQ(file.Written(), CCallRecordFile::kMaxWaiting);
}
