// The relay table: one relay per call and tunnel user, the join of two users'
// relays and its end, and the two-pass idle sweep.
#include "media/SessionMediaList.h"

#include "media/SessionMedia.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"
#include "mock/TestUdpSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <string>
#include <vector>

namespace {

// A relay of alice's.
CRelayKey Key(const std::string &callID)
{
    return {callID, "alice"};
}

} // namespace

TEST(SessionMediaList, OneRelayPerCallAndTunnelUser)
{
    CSessionMediaList list;
    const CRelayKey alice("a84b4c76e66710@host", "alice");
    EXPECT_EQ(list.FindMedia(alice), nullptr);
    CSessionMedia *relay = list.AddMedia(alice);
    ASSERT_NE(relay, nullptr);
    EXPECT_TRUE(relay->IsOpen()) << "a new relay opens its port at once";
    EXPECT_TRUE(list.Ports().IsHeld(relay->relayPort));
    EXPECT_EQ(relay->callID, alice.callID);
    EXPECT_EQ(list.AddMedia(alice), relay);

    // The user's offer and answer name the user in other headers, maybe in
    // other capitals: the same relay.
    EXPECT_EQ(list.FindMedia({"a84b4c76e66710@host", "ALice"}), relay);
    EXPECT_EQ(list.FindMedia({"A84B4C76E66710@HOST", "alice"}), nullptr) << "Call-IDs compare case-sensitively";
    EXPECT_EQ(list.FindMedia({"a84b4c76e66710@host ", "alice"}), nullptr);
    EXPECT_EQ(list.FindMedia({"a84b4c76e66710@host", "alice2"}), nullptr);

    // Another tunnel user in the same call: a relay of its own on its own port.
    CSessionMedia *bob = list.AddMedia({"a84b4c76e66710@host", "bob"});
    EXPECT_NE(bob, relay);
    EXPECT_NE(bob->relayPort, relay->relayPort);
    EXPECT_EQ(list.GetCount(), 2u);
}

// The SIP server hands bob the offer that alice's relay rewrote: alice's own
// address with her relay's port. Bob's relay must send to alice's relay, not
// to that address; any other port, or a port of another call, is taken as
// the SDP writes it.
TEST(SessionMediaList, FarLegNamingAnotherRelayOfTheCallIsThatRelay)
{
    CSessionMediaList list;
    list.SetRelayIp("192.0.2.1");
    CSessionMedia *alice = list.AddMedia({"call", "alice"});
    CSessionMedia *bob = list.AddMedia({"call", "bob"});
    CSessionMedia *carol = list.AddMedia({"other call", "carol"});
    ASSERT_TRUE(alice->IsOpen() && bob->IsOpen() && carol->IsOpen());
    const uint32_t aliceIp = inet_addr("10.0.0.5");
    const uint32_t loopback = htonl(INADDR_LOOPBACK);

    struct Row {
        const char *name;
        int direction;
        int port;
        uint32_t farIp;  // bob's far leg afterwards (direction 0)
        uint32_t userIp; // bob's user leg afterwards (direction 1)
    };
    const std::vector<Row> rows = {
        {"alice's relay, from the server", 0, alice->relayPort, loopback, 0},
        {"another call's relay", 0, carol->relayPort, aliceIp, 0},
        {"bob's own relay", 0, bob->relayPort, aliceIp, 0},
        {"any other port", 0, 4000, aliceIp, 0},
        {"alice's relay, from bob himself", 1, alice->relayPort, 0, aliceIp},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        bob->userIp = bob->remoteIp = 0;
        bob->userPort = bob->remotePort = 0;
        const std::string sdp = "v=0\r\nc=IN IP4 10.0.0.5\r\nm=audio " + std::to_string(row.port) + " RTP/AVP 0\r\n";
        const std::string text = "SIP/2.0 200 OK\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        std::string output;
        EXPECT_EQ(list.ProcessSDP(*bob, row.direction, text, output), 1);
        EXPECT_NE(output.find("m=audio " + std::to_string(bob->relayPort) + " "), std::string::npos) << output;
        EXPECT_EQ(bob->remoteIp, row.farIp);
        EXPECT_EQ(bob->remotePort, row.direction == 0 ? row.port : 0);
        EXPECT_EQ(bob->userIp, row.userIp);
    }
}

// A silent relay goes on the second sweep after its last datagram (or its
// creation); one with traffic between every two sweeps stays.
TEST(SessionMediaList, SweepRemovesSilentRelaysOnTheSecondPass)
{
    CSessionMediaList list;
    list.AddMedia(Key("silent"));
    CSessionMedia *active = list.AddMedia(Key("active"));
    const char rtp[] = "\x80\x00\x00\x01";

    list.RemoveIdleMedia();
    EXPECT_NE(list.FindMedia(Key("silent")), nullptr) << "first pass only marks";
    EXPECT_EQ(list.FindMedia(Key("silent"))->idle, 1);

    for (int sweep = 0; sweep < 4; ++sweep) {
        active->OnReceiveData(rtp, 4, 0x0100007F, 4000);
        list.RemoveIdleMedia();
        EXPECT_EQ(list.FindMedia(Key("silent")), nullptr);
        EXPECT_EQ(list.FindMedia(Key("active")), active);
    }
    list.RemoveIdleMedia();
    EXPECT_EQ(list.FindMedia(Key("active")), nullptr);
    EXPECT_EQ(list.GetCount(), 0u);
}

// Removing entries during the sweep must not skip or revisit the others.
TEST(SessionMediaList, SweepOverManyRelaysVisitsEachOnce)
{
    constexpr int kRelays = 3000;
    CSessionMediaList list;
    for (int i = 0; i < kRelays; ++i)
        list.AddMedia(Key("call-" + std::to_string(i)));
    list.RemoveIdleMedia();
    // Every third relay hears something before the second sweep.
    for (int i = 0; i < kRelays; i += 3)
        list.FindMedia(Key("call-" + std::to_string(i)))->idle = 0;
    list.RemoveIdleMedia();
    EXPECT_EQ(list.GetCount(), static_cast<size_t>(kRelays / 3));
    for (int i = 0; i < kRelays; ++i) {
        CSessionMedia *relay = list.FindMedia(Key("call-" + std::to_string(i)));
        if (i % 3 == 0) {
            ASSERT_NE(relay, nullptr) << i;
            EXPECT_EQ(relay->idle, 1) << i;
        } else {
            EXPECT_EQ(relay, nullptr) << i;
        }
    }
}

TEST(SessionMediaList, SweptRelayReleasesItsPort)
{
    CSessionMediaList list;
    CSessionMedia *relay = list.AddMedia(Key("call"));
    ASSERT_TRUE(relay->IsOpen());
    const int port = relay->relayPort;
    list.RemoveIdleMedia();
    list.RemoveIdleMedia();
    ASSERT_EQ(list.FindMedia(Key("call")), nullptr);
    EXPECT_FALSE(list.Ports().IsHeld(port));

    CSocketRTP again;
    EXPECT_EQ(again.OpenSocketOnPort(port), 1) << "the swept relay's socket is closed";
}

// A relay goes 32 s (33 ticks: the first may come at once) after the 2xx to
// its call's BYE, or 64 s after a BYE that no 2xx answers; media still
// flowing does not keep it, and neither the other user's relay of the call
// nor another call's relay goes with it.
TEST(SessionMediaList, EndedCallsRelayGoes32SecondsAfterTheByesAnswer)
{
    enum class Event { Bye, Answer };
    struct Step {
        uint64_t second;
        Event event;
    };
    struct Row {
        const char *name;
        std::vector<Step> steps;
        uint64_t lastSecond; // the relay is there up to this second, gone after
    };
    const std::vector<Row> rows = {
        {"BYE answered 5 s later", {{0, Event::Bye}, {5, Event::Answer}}, 37},
        {"BYE never answered", {{0, Event::Bye}}, 64},
        {"answer seen without its BYE", {{3, Event::Answer}}, 35},
        {"retransmissions change nothing",
         {{0, Event::Bye}, {10, Event::Bye}, {20, Event::Answer}, {30, Event::Answer}},
         52},
        {"a BYE after the answer changes nothing", {{0, Event::Answer}, {10, Event::Bye}}, 32},
    };
    const char rtp[] = "\x80\x00\x00\x01";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        CSessionMediaList list;
        CSessionMedia *alice = list.AddMedia(Key("call"));
        list.AddMedia({"call", "bob"});
        list.AddMedia(Key("other call"));
        const int port = alice->relayPort;
        ASSERT_TRUE(list.Ports().IsHeld(port));
        for (uint64_t second = 0; second <= row.lastSecond + 1; ++second) {
            for (const Step &step : row.steps) {
                if (step.second != second)
                    continue;
                if (step.event == Event::Bye)
                    list.NoteBye(Key("call"));
                else
                    list.NoteByeAnswered(Key("call"));
            }
            CSessionMedia *relay = list.FindMedia(Key("call"));
            ASSERT_EQ(relay != nullptr, second <= row.lastSecond) << "second " << second;
            if (relay != nullptr)
                relay->OnReceiveData(rtp, 4, 0x0100007F, 4000);
            list.Tick();
        }
        EXPECT_FALSE(list.Ports().IsHeld(port));
        EXPECT_NE(list.FindMedia({"call", "bob"}), nullptr);
        EXPECT_NE(list.FindMedia(Key("other call")), nullptr);
        EXPECT_EQ(list.GetCount(), 2u);
    }
}

// The idle sweep may take an ended call's relay first; a new relay under the
// same key (a new call that reuses the Call-ID) is not the one that ended.
TEST(SessionMediaList, EndingOfASweptRelayLeavesItsSuccessorAlone)
{
    CSessionMediaList list;
    list.AddMedia(Key("call"));
    list.NoteBye(Key("call"));
    list.RemoveIdleMedia();
    list.RemoveIdleMedia();
    ASSERT_EQ(list.FindMedia(Key("call")), nullptr);
    CSessionMedia *successor = list.AddMedia(Key("call"));
    for (uint64_t second = 0; second < 3 * CSessionMediaList::kEndedSeconds; ++second)
        list.Tick();
    EXPECT_EQ(list.FindMedia(Key("call")), successor);
    // Ending a relay that does not exist does nothing.
    list.NoteBye(Key("no such call"));
    list.NoteByeAnswered(Key("no such call"));
    list.Tick();
    EXPECT_EQ(list.GetCount(), 1u);
}

// The table hands every new relay the address to advertise and the counters
// its owner gave it; a relay made before a new address keeps its own.
TEST(SessionMediaList, NewRelaysTakeTheHandedInAddressAndCounters)
{
    int32_t sent = 0;
    int32_t received = 0;
    CTrafficCounters traffic;
    CSessionMediaList list({&sent, &received, &traffic});
    list.SetRelayIp("192.0.2.7");
    CSessionMedia *first = list.AddMedia(Key("first"));
    list.SetRelayIp("192.0.2.8");
    CSessionMedia *second = list.AddMedia(Key("second"));
    EXPECT_EQ(first->relayIp, "192.0.2.7");
    EXPECT_EQ(second->relayIp, "192.0.2.8");

    second->SendTo("abcd", 4, 0, 9);
    EXPECT_EQ(sent, 4);
    EXPECT_EQ(traffic.mediaBytesSent, 4u);
}

// A join ends with either of its relays: bob's relay goes with his call and
// a stranger binds its port on loopback; alice's relay, whose far leg bob's
// relay was, sends nothing there (the datagram waits for a far leg, counted).
TEST(SessionMediaList, JoinEndsWhenTheJoinedRelayGoes)
{
    CTrafficCounters traffic;
    CSessionMediaList list({nullptr, nullptr, &traffic});
    CSessionMedia *alice = list.AddMedia({"call", "alice"});
    CSessionMedia *bob = list.AddMedia({"call", "bob"});
    ASSERT_TRUE(alice->IsOpen() && bob->IsOpen());
    const int bobPort = bob->relayPort;
    const std::string sdp = "v=0\r\nc=IN IP4 10.0.0.5\r\nm=audio " + std::to_string(bobPort) + " RTP/AVP 0\r\n";
    std::string output;
    list.ProcessSDP(*alice, 0, "SIP/2.0 200 OK\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp,
                    output);
    ASSERT_EQ(alice->joinedPort, bobPort);

    list.NoteByeAnswered({"call", "bob"});
    for (uint64_t second = 0; second <= CSessionMediaList::kEndedSeconds + 1; ++second)
        list.Tick();
    ASSERT_EQ(list.FindMedia({"call", "bob"}), nullptr);
    ASSERT_EQ(list.FindMedia({"call", "alice"}), alice);

    const int stranger = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(stranger, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<uint16_t>(bobPort));
    ASSERT_EQ(bind(stranger, reinterpret_cast<const sockaddr *>(&at), sizeof at), 0) << "bob's port is free again";

    CTestUdpSocket aliceMedia;
    const uint64_t waiting = traffic.Dropped(DropReason::UnknownMediaLeg);
    ASSERT_TRUE(aliceMedia.SendRaw(alice->relayPort, CTestTunnelUser::WrapRTP(std::string(172, 'a'))));
    EXPECT_TRUE(CTestLoop::PumpUntil([&] { return traffic.Dropped(DropReason::UnknownMediaLeg) == waiting + 1; }));
    CTestLoop::PumpFor(std::chrono::milliseconds(100));
    char byte = 0;
    EXPECT_LT(recv(stranger, &byte, 1, MSG_DONTWAIT), 0) << "alice's relay sent to bob's old port";
    EXPECT_EQ(alice->joinedPort, 0);
    close(stranger);
}
