// What a reload hands over, class by class: the router's routes and
// remembered requests and the relay table's relays, written by one instance
// and read by another that adopts copies of the same sockets, must behave as
// the first would have: a provisional route is established by the answer to
// its REGISTER, an ended call's relay goes at the same second, and a call's
// record goes on from where it was.
#include "media/RelayKey.h"
#include "media/SessionMedia.h"
#include "media/SessionMediaList.h"
#include "mock/FakeRouterOwner.h"
#include "mock/SampleSip.h"
#include "mock/TestLoop.h"
#include "mock/TestUdpSocket.h"
#include "routing/ProcessSIP.h"
#include "routing/SocketUserNameUDP.h"
#include "routing/UserNameRouteData.h"
#include "routing/UserNameRouteList.h"
#include "state/StateReader.h"
#include "state/StateWriter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1, network order
constexpr int kUserPort = 40000;

std::string Register(const std::string &user, const std::string &callID, const std::string &status = {})
{
    const std::string first = status.empty() ? "REGISTER sip:example.net SIP/2.0" : "SIP/2.0 " + status;
    return first + "\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-1\r\nFrom: <sip:" + user +
           "@example.net>;tag=1\r\nTo: <sip:" + user + "@example.net>\r\nCall-ID: " + callID +
           "\r\nCSeq: 7 REGISTER\r\nContent-Length: 0\r\n\r\n";
}

// The receiving side's own copies of the descriptors, as SCM_RIGHTS gives them.
std::vector<int> Copies(const std::vector<int> &fds)
{
    std::vector<int> copies;
    for (const int fd : fds)
        copies.push_back(dup(fd));
    return copies;
}

// A table's blob read by another, whose relays adopt copies of the
// sockets; each relay record goes through ImportRelay.
void ImportRelays(const CStateWriter &writer, const std::vector<int> &fds, CSessionMediaList &after)
{
    const std::vector<int> copies = Copies(fds);
    CStateReader reader;
    ASSERT_EQ(reader.Open(writer.Blob()), CStateReader::Status::Ok);
    uint16_t type = 0;
    std::string error;
    while (reader.Next(type) == CStateReader::Status::Ok) {
        if (type == static_cast<uint16_t>(StateFormat::Record::MediaClock)) {
            ASSERT_TRUE(after.ImportClock(reader, error)) << error;
        } else if (type == static_cast<uint16_t>(StateFormat::Record::Relay)) {
            ASSERT_TRUE(after.ImportRelay(reader, copies, error)) << error;
        }
    }
}

void HandOverRelays(const CSessionMediaList &before, CSessionMediaList &after)
{
    CStateWriter writer;
    std::vector<int> fds;
    before.Export(writer, fds);
    ImportRelays(writer, fds, after);
}

TEST(StateHandOver, ProvisionalRouteAndItsRequestGoOnInTheNextRouter)
{
    CFakeRouterOwner owner;
    CProcessSIP before(owner);
    before.SetServerAddress("127.0.0.1", 5099);
    before.SetStrictLearning(true);
    before.OnDataFromUser(Register("alice", "reg-1").c_str(), kLoopback, kUserPort);
    before.OnDataFromUser(Register("bob", "reg-2").c_str(), kLoopback, kUserPort + 2);
    ASSERT_EQ(before.PendingTransactions(), 2u);
    CStateWriter writer;
    std::vector<int> fds;
    before.Export(writer, fds);
    ASSERT_EQ(fds.size(), 2u);

    CFakeRouterOwner nextOwner;
    CProcessSIP after(nextOwner);
    after.SetServerAddress("127.0.0.1", 5099);
    after.SetStrictLearning(true);
    const std::vector<int> copies = Copies(fds);
    CStateReader reader;
    ASSERT_EQ(reader.Open(writer.Blob()), CStateReader::Status::Ok);
    uint16_t type = 0;
    std::string error;
    while (reader.Next(type) == CStateReader::Status::Ok) {
        if (type == static_cast<uint16_t>(StateFormat::Record::Route)) {
            ASSERT_TRUE(after.userRoutes->ImportRoute(reader, copies, error)) << error;
        } else if (type == static_cast<uint16_t>(StateFormat::Record::Transaction)) {
            ASSERT_TRUE(after.ImportTransaction(reader, error)) << error;
        }
    }
    EXPECT_EQ(after.PendingTransactions(), before.PendingTransactions());
    EXPECT_EQ(after.PendingTransactionBytes(), before.PendingTransactionBytes());
    for (const char *name : {"alice", "bob"}) {
        SCOPED_TRACE(name);
        const CUserNameRouteData *was = before.userRoutes->FindRoute(name);
        const CUserNameRouteData *is = after.userRoutes->FindRoute(name);
        ASSERT_NE(was, nullptr);
        ASSERT_NE(is, nullptr);
        EXPECT_EQ(is->userIp, was->userIp);
        EXPECT_EQ(is->userPort, was->userPort);
        EXPECT_EQ(is->stale, was->stale);
        EXPECT_FALSE(is->established);
        EXPECT_EQ(is->provisionalSince, was->provisionalSince);
        EXPECT_EQ(is->userSocket->LocalPort(), was->userSocket->LocalPort()) << "the same socket";
    }

    // The SIP server's 2xx reaches the next router: it establishes the route
    // and goes to the address that asked.
    after.OnDataFromServer(Register("alice", "reg-1", "200 OK").c_str(), kLoopback, 5099);
    EXPECT_TRUE(after.userRoutes->FindRoute("alice")->established);
    ASSERT_FALSE(nextOwner.calls.empty());
    EXPECT_EQ(nextOwner.calls.back().what, "SendToUser");
}

TEST(StateHandOver, RelayKeepsItsLegsLocksPortAndEndingInTheNextTable)
{
    CSessionMediaList before;
    before.Ports().SetRange(20000, 29998);
    before.SetRelayIp("127.0.0.1");
    const CRelayKey key{"call-1", "alice"};
    CSessionMedia *relay = before.AddMedia(key);
    ASSERT_TRUE(relay->IsOpen());
    std::string rewritten;
    before.ProcessSDP(*relay, 1, samplesip::AudioSdp("127.0.0.1", 30000), rewritten);
    before.ProcessSDP(*relay, 0, samplesip::AudioSdp("127.0.0.1", 30002), rewritten);
    ASSERT_EQ(relay->userPort, 30000);
    ASSERT_EQ(relay->remotePort, 30002);
    relay->LockUserLeg(kLoopback);
    relay->idle = 1;
    before.Tick();
    before.NoteByeAnswered(key);
    const uint64_t endsAt = relay->endsAt;
    ASSERT_NE(endsAt, 0u);
    CStateWriter writer;
    std::vector<int> fds;
    before.Export(writer, fds);
    ASSERT_EQ(fds.size(), 1u);

    CSessionMediaList after;
    after.Ports().SetRange(20000, 29998);
    ImportRelays(writer, fds, after);
    const CSessionMedia *taken = after.FindMedia(key);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->relayPort, relay->relayPort);
    EXPECT_TRUE(after.Ports().IsHeld(relay->relayPort)) << "no new relay is given its port";
    EXPECT_EQ(taken->relayIp, relay->relayIp);
    EXPECT_EQ(taken->userIp, relay->userIp);
    EXPECT_EQ(taken->userPort, relay->userPort);
    EXPECT_EQ(taken->remoteIp, relay->remoteIp);
    EXPECT_EQ(taken->remotePort, relay->remotePort);
    EXPECT_EQ(taken->lockedUserIp, kLoopback);
    EXPECT_EQ(taken->lockedFarIp, relay->lockedFarIp);
    EXPECT_EQ(taken->joinedPort, relay->joinedPort);
    EXPECT_EQ(taken->idle, 1);
    EXPECT_EQ(taken->callID, "call-1");

    // It goes at the second the first table would have removed it.
    uint64_t second = 1;
    while (after.GetCount() > 0 && second < endsAt + 2) {
        after.Tick();
        ++second;
    }
    EXPECT_EQ(second, endsAt);
}

std::string NumberedRtp(uint16_t seq)
{
    // 20 ms of 8000 Hz audio per packet.
    return samplesip::Rtp(seq, seq * 160U, 0x11000000, 0, 172);
}

// The far side sends first..last but the lost ones to relayPort, 5 ms
// apart; the user leg gets them all (wrapped) before it returns.
void FarSends(int relayPort, CTestUdpSocket &far, CTestUdpSocket &user, uint16_t first, uint16_t last,
              const std::vector<uint16_t> &lost)
{
    int sent = 0;
    for (uint16_t seq = first; seq <= last; ++seq) {
        if (std::find(lost.begin(), lost.end(), seq) != lost.end())
            continue;
        ASSERT_TRUE(far.SendRaw(relayPort, NumberedRtp(seq)));
        ++sent;
        CTestLoop::PumpFor(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < sent; ++i)
        ASSERT_TRUE(user.ReceiveBytes().has_value()) << "packet " << i << " of " << sent << " to the user";
}

// A call with RTP (some lost) handed over mid-call: the next table's record
// of it is the first one's to the last field, and after more packets and a
// BYE its final record has the call's own start and answer and counts the
// whole call, before and after.
TEST(StateHandOver, CallRecordGoesOnInTheNextTable)
{
    int64_t clock = 1'700'000'000'000'000;
    const auto tick = [&clock] { return clock; };
    auto before = std::make_unique<CSessionMediaList>();
    before->SetClock(tick);
    before->Ports().SetRange(20000, 29998);
    before->SetRelayIp("127.0.0.1");
    CTestUdpSocket userMedia;
    CTestUdpSocket farMedia;
    const CRelayKey key{"call-rtp", "alice"};
    CSessionMedia *relay = before->AddMedia(key);
    ASSERT_TRUE(relay->IsOpen());
    const int64_t startUs = clock;
    std::string rewritten;
    before->ProcessSDP(*relay, 1, samplesip::AudioSdp("127.0.0.1", userMedia.Port()), rewritten);
    before->ProcessSDP(*relay, 0, samplesip::AudioSdp("127.0.0.1", farMedia.Port()), rewritten);
    clock += 2'500'000;
    before->NoteAnswered(key);
    const int64_t answeredUs = clock;
    FarSends(relay->relayPort, farMedia, userMedia, 1, 20, {5, 9});
    clock += 400'000;
    const CCallRecord was = before->RecordOf(*relay, CallEnd::Running);
    ASSERT_EQ(was.toUser.lost, 2u);
    ASSERT_GT(was.toUser.jitterMaxUs, 0u);

    CSessionMediaList after;
    after.SetClock(tick);
    after.Ports().SetRange(20000, 29998);
    std::vector<CCallRecord> ended;
    after.AddEndedHook([&ended](const CCallRecord &record) { ended.push_back(record); });
    HandOverRelays(*before, after);
    // The first process leaves; its copies of the sockets with it.
    before.reset();
    const CSessionMedia *taken = after.FindMedia(key);
    ASSERT_NE(taken, nullptr);
    const CCallRecord is = after.RecordOf(*taken, CallEnd::Running);
    EXPECT_EQ(is.user, "alice");
    EXPECT_EQ(is.startUs, startUs);
    EXPECT_EQ(is.answeredUs, answeredUs);
    EXPECT_EQ(is.endUs, was.endUs);
    for (const auto &[now, then] : {std::pair{is.toUser, was.toUser}, std::pair{is.fromUser, was.fromUser}}) {
        EXPECT_EQ(now.packets, then.packets);
        EXPECT_EQ(now.bytes, then.bytes);
        EXPECT_EQ(now.expected, then.expected);
        EXPECT_EQ(now.received, then.received);
        EXPECT_EQ(now.lost, then.lost);
        EXPECT_EQ(now.jitterUs, then.jitterUs);
        EXPECT_EQ(now.jitterMaxUs, then.jitterMaxUs);
        EXPECT_EQ(now.longestGapUs, then.longestGapUs);
        EXPECT_EQ(now.clockRate, then.clockRate);
    }

    FarSends(taken->relayPort, farMedia, userMedia, 21, 40, {30});
    clock += 60'000'000;
    after.NoteBye(key);
    const int64_t byeUs = clock;
    clock += 80'000;
    after.NoteByeAnswered(key);
    ASSERT_EQ(ended.size(), 1u) << "one record, at the BYE's answer";
    const CCallRecord &last = ended.front();
    EXPECT_EQ(last.reason, CallEnd::Bye);
    EXPECT_EQ(last.startUs, startUs);
    EXPECT_EQ(last.answeredUs, answeredUs);
    EXPECT_EQ(last.endUs, byeUs);
    // 37 sent of 1..40; the first is its source's probation, so 2..40 expected.
    EXPECT_EQ(last.toUser.packets, 37u);
    EXPECT_EQ(last.toUser.rtp, 37u);
    EXPECT_EQ(last.toUser.expected, 39u);
    EXPECT_EQ(last.toUser.received, 36u);
    EXPECT_EQ(last.toUser.lost, 3u);
    EXPECT_EQ(last.toUser.duplicates, 0u);
    EXPECT_GE(last.toUser.jitterMaxUs, was.toUser.jitterMaxUs) << "the jitter went on, not from zero";
    EXPECT_GE(last.toUser.longestGapUs, was.toUser.longestGapUs);

    // Recorded: the relay stays for retransmissions, and its going later
    // makes no second record.
    for (uint64_t second = 0; second < 2 * CSessionMediaList::kEndedSeconds + 2; ++second)
        after.Tick();
    EXPECT_EQ(after.GetCount(), 0u);
    EXPECT_EQ(ended.size(), 1u);
}

// A relay whose record had gone (its BYE answered) before a reload makes
// none when it goes after it; one still running makes its own at its end.
TEST(StateHandOver, RecordedRelayMakesNoSecondRecordAfterTheHandOver)
{
    CSessionMediaList before;
    before.Ports().SetRange(20000, 29998);
    before.AddMedia({"ended", "alice"});
    before.AddMedia({"running", "alice"});
    before.NoteByeAnswered({"ended", "alice"});
    CSessionMediaList after;
    after.Ports().SetRange(20000, 29998);
    std::vector<CCallRecord> ended;
    after.AddEndedHook([&ended](const CCallRecord &record) { ended.push_back(record); });
    HandOverRelays(before, after);
    ASSERT_EQ(after.GetCount(), 2u);
    EXPECT_EQ(after.LiveRecords().size(), 1u);
    after.RemoveAll(CallEnd::ServerStop);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended.front().callId, "running");
}

// A blob of the build before records were handed over: a relay record with
// the relay's own fields only. The relay is taken, its record starts at
// the hand-over, and one whose call had ended counts as recorded.
TEST(StateHandOver, RelayOfABlobWithoutRecordsStartsItsRecordAtTheHandOver)
{
    CStateWriter writer;
    for (const auto &[callID, endsAt] : {std::pair{"running", 0}, std::pair{"ended", 40}}) {
        writer.Begin(static_cast<uint16_t>(StateFormat::Record::Relay));
        writer.Bytes(callID);
        writer.Bytes("alice");
        writer.Number(StateFormat::kNoDescriptor);
        writer.Bytes("127.0.0.1");
        for (const uint64_t n : {uint64_t{kLoopback}, uint64_t{30000}, uint64_t{kLoopback}, uint64_t{30002},
                                 uint64_t{0}, uint64_t(endsAt), uint64_t{0}, uint64_t{0}, uint64_t{0}})
            writer.Number(n);
        ASSERT_TRUE(writer.End());
    }
    CSessionMediaList table;
    table.SetClock([] { return int64_t{1'800'000'000'000'000}; });
    CStateReader reader;
    ASSERT_EQ(reader.Open(writer.Blob()), CStateReader::Status::Ok);
    uint16_t type = 0;
    std::string error;
    while (reader.Next(type) == CStateReader::Status::Ok)
        ASSERT_TRUE(table.ImportRelay(reader, {}, error)) << error;
    ASSERT_EQ(table.GetCount(), 2u);
    const std::vector<CCallRecord> live = table.LiveRecords();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live.front().callId, "running");
    EXPECT_EQ(live.front().user, "alice");
    EXPECT_EQ(live.front().startUs, 1'800'000'000'000'000);
    EXPECT_EQ(live.front().userPort, 30000);
}

TEST(StateHandOver, RecordsThatDoNotReadAreRefusedAndStoreNothing)
{
    CSessionMediaList table;
    CStateWriter writer;
    writer.Begin(static_cast<uint16_t>(StateFormat::Record::Relay));
    writer.Bytes("call");
    writer.Bytes("user");
    writer.Number(3); // no such descriptor
    writer.End();
    writer.Begin(static_cast<uint16_t>(StateFormat::Record::Relay));
    writer.Bytes("call");
    writer.Number(1); // a number where the user's name belongs
    writer.End();
    // The relay's own fields whole, its record's part cut short.
    writer.Begin(static_cast<uint16_t>(StateFormat::Record::Relay));
    writer.Bytes("call");
    writer.Bytes("user");
    writer.Number(StateFormat::kNoDescriptor);
    writer.Bytes("127.0.0.1");
    for (int i = 0; i < 9; ++i)
        writer.Number(0);
    writer.Number(1); // start, and no more
    writer.End();
    CStateReader reader;
    ASSERT_EQ(reader.Open(writer.Blob()), CStateReader::Status::Ok);
    uint16_t type = 0;
    std::string error;
    while (reader.Next(type) == CStateReader::Status::Ok)
        EXPECT_FALSE(table.ImportRelay(reader, {}, error));
    EXPECT_EQ(table.GetCount(), 0u);
}

} // namespace
