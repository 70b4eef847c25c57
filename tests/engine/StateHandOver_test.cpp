// What a reload hands over, class by class: the router's routes and
// remembered requests and the relay table's relays, written by one instance
// and read by another that adopts copies of the same sockets, must behave as
// the first would have: a provisional route is established by the answer to
// its REGISTER, and an ended call's relay goes at the same second.
#include "media/RelayKey.h"
#include "media/SessionMedia.h"
#include "media/SessionMediaList.h"
#include "mock/FakeRouterOwner.h"
#include "mock/SampleSip.h"
#include "routing/ProcessSIP.h"
#include "routing/SocketUserNameUDP.h"
#include "routing/UserNameRouteData.h"
#include "routing/UserNameRouteList.h"
#include "state/StateReader.h"
#include "state/StateWriter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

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
    CStateReader reader;
    ASSERT_EQ(reader.Open(writer.Blob()), CStateReader::Status::Ok);
    uint16_t type = 0;
    std::string error;
    while (reader.Next(type) == CStateReader::Status::Ok)
        EXPECT_FALSE(table.ImportRelay(reader, {}, error));
    EXPECT_EQ(table.GetCount(), 0u);
}

} // namespace
