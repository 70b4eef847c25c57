// A call's audio through a running engine: the SDP of an INVITE from a test
// tunnel user and of the stand-in SIP server's 200 OK are rewritten to one
// relay, RTP then flows both ways through it, and the rates move; two users
// of the server calling each other talk through two joined relays.
#include "engine/MainObject.h"
#include "engine/OperatorMessage.h"
#include "media/SessionMedia.h"
#include "media/SessionMediaList.h"
#include "mock/SampleSip.h"
#include "mock/StandInSipServer.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"
#include "net/ProcessLimits.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace {

constexpr int kStartTries = 5;
using samplesip::AudioSdp;
using samplesip::WithBody;

// What a test reads back out of a forwarded message's SDP.
struct SeenSdp {
    std::string address;
    int port = -1;
    bool lengthRight = false;
};

SeenSdp ReadSdp(const std::string &message)
{
    SeenSdp seen;
    const size_t c = message.find("c=IN IP4 ");
    const size_t m = message.find("m=audio ");
    const size_t body = message.find("\r\n\r\n");
    const size_t length = message.find("Content-Length: ");
    if (c == std::string::npos || m == std::string::npos || body == std::string::npos || length == std::string::npos)
        return seen;
    seen.address = message.substr(c + 9, message.find("\r\n", c) - c - 9);
    seen.port = std::stoi(message.substr(m + 8));
    seen.lengthRight = std::stoul(message.substr(length + 16)) == message.size() - body - 4;
    return seen;
}

std::string RtpPacket(size_t length, uint8_t mark)
{
    std::string packet(length, static_cast<char>(mark));
    packet[0] = '\x80';
    return packet;
}

class MediaThroughEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetOperatorMessageSink([this](const std::string &text, const std::string &caption, OperatorIcon) {
            messages.push_back(caption + ": " + text);
        });
        engine = std::make_unique<CMainObject>();
        ASSERT_TRUE(Start());
        alice = std::make_unique<CTestTunnelUser>(listenPort);
    }
    void TearDown() override
    {
        engine.reset();
        SetOperatorMessageSink({});
        EXPECT_TRUE(messages.empty()) << messages.front();
    }

    // Another test may take the probed port in between, hence the retries.
    bool Start()
    {
        for (int i = 0; i < kStartTries; ++i) {
            const int port = CTestLoop::FreeUdpPort();
            if (engine->Start("127.0.0.1", port, "127.0.0.1", server.Port()) == 1) {
                listenPort = port;
                return true;
            }
        }
        return false;
    }

    // alice's INVITE (or re-INVITE) offering userMedia; returns what the
    // server received.
    std::optional<CTestUdpSocket::Datagram> Invite(const std::string &callID, int cseq)
    {
        const std::string invite = WithBody(alice->MakeRequest("INVITE", "alice", "bob", callID, cseq),
                                            AudioSdp("127.0.0.1", userMedia.Port()));
        EXPECT_TRUE(alice->Send(invite));
        return server.Receive();
    }

    // The server's 200 OK answering with farMedia; returns what alice received.
    std::optional<std::string> Answer(const CTestUdpSocket::Datagram &invite)
    {
        const std::string ok =
            WithBody(CStandInSipServer::MakeResponse(invite.bytes, "200 OK"), AudioSdp("127.0.0.1", farMedia.Port()));
        EXPECT_TRUE(server.SendTo(invite.fromPort, ok));
        return alice->Receive();
    }

    // One packet each way through the relay at relayPort.
    void ExpectMediaBothWays(int relayPort, uint8_t mark)
    {
        const std::string toFar = RtpPacket(172, mark);
        ASSERT_TRUE(userMedia.SendRaw(relayPort, CTestTunnelUser::WrapRTP(toFar)));
        EXPECT_EQ(farMedia.ReceiveBytes(), toFar);
        const std::string toUser = RtpPacket(172, static_cast<uint8_t>(mark + 1));
        ASSERT_TRUE(farMedia.SendRaw(relayPort, toUser));
        const auto envelope = userMedia.ReceiveBytes();
        ASSERT_TRUE(envelope.has_value());
        EXPECT_EQ(CTestTunnelUser::OpenRTP(*envelope), toUser);
    }

    CStandInSipServer server;
    std::unique_ptr<CMainObject> engine;
    std::unique_ptr<CTestTunnelUser> alice;
    int listenPort = 0;
    std::vector<std::string> messages;
    CTestUdpSocket userMedia;
    CTestUdpSocket farMedia;
};

} // namespace

TEST_F(MediaThroughEngine, OfferAndAnswerShareOneRelayAndMediaFlows)
{
    const auto invite = Invite("call-1@alice", 1);
    ASSERT_TRUE(invite.has_value());
    CSessionMedia *relay = engine->mediaList->FindMedia({"call-1@alice", "alice"});
    ASSERT_NE(relay, nullptr);
    ASSERT_TRUE(relay->IsOpen());

    // Towards the server: alice's own address, the relay's port.
    const SeenSdp offer = ReadSdp(invite->bytes);
    EXPECT_EQ(offer.address, "127.0.0.1");
    EXPECT_EQ(offer.port, relay->relayPort);
    EXPECT_TRUE(offer.lengthRight);
    EXPECT_NE(invite->bytes.find("Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(alice->Port())), std::string::npos);

    // Towards alice: the Listen IP and the same relay port.
    const auto ok = Answer(*invite);
    ASSERT_TRUE(ok.has_value());
    const SeenSdp answer = ReadSdp(*ok);
    EXPECT_EQ(answer.address, "127.0.0.1");
    EXPECT_EQ(answer.port, relay->relayPort);
    EXPECT_TRUE(answer.lengthRight);
    EXPECT_EQ(engine->mediaList->GetCount(), 1u);
    EXPECT_EQ(relay->remotePort, farMedia.Port());
    EXPECT_EQ(relay->userPort, userMedia.Port());

    ExpectMediaBothWays(relay->relayPort, 1);

    // A re-INVITE of the same call goes through the same relay.
    const auto reinvite = Invite("call-1@alice", 2);
    ASSERT_TRUE(reinvite.has_value());
    EXPECT_EQ(ReadSdp(reinvite->bytes).port, relay->relayPort);
    EXPECT_EQ(engine->mediaList->FindMedia({"call-1@alice", "alice"}), relay);
    EXPECT_EQ(engine->mediaList->GetCount(), 1u);
}

TEST_F(MediaThroughEngine, RelayedTrafficMovesTheRates)
{
    const auto invite = Invite("call-rates@alice", 1);
    ASSERT_TRUE(invite.has_value());
    ASSERT_TRUE(Answer(*invite).has_value());
    const int relayPort = engine->mediaList->FindMedia({"call-rates@alice", "alice"})->relayPort;

    // Keep 20 ms packets flowing both ways until a one-second tick has seen them.
    const std::string packet = RtpPacket(172, 7);
    const std::string envelope = CTestTunnelUser::WrapRTP(packet);
    const bool moved = CTestLoop::PumpUntil(
        [&] {
            userMedia.SendRaw(relayPort, envelope);
            farMedia.SendRaw(relayPort, packet);
            CTestLoop::PumpFor(std::chrono::milliseconds(20));
            return engine->GetInboundRate() > 0 && engine->GetOutboundRate() > 0;
        },
        std::chrono::milliseconds(4000));
    EXPECT_TRUE(moved);
}

// The relay table belongs to the engine, not to a run: a stop leaves every
// relay relaying, and after a new start the sweep reaches them again.
TEST_F(MediaThroughEngine, RelaysSurviveStopAndStart)
{
    const auto invite = Invite("call-kept@alice", 1);
    ASSERT_TRUE(invite.has_value());
    ASSERT_TRUE(Answer(*invite).has_value());
    CSessionMedia *relay = engine->mediaList->FindMedia({"call-kept@alice", "alice"});
    ASSERT_NE(relay, nullptr);
    const int relayPort = relay->relayPort;

    engine->Stop();
    ExpectMediaBothWays(relayPort, 10);
    ASSERT_TRUE(Start());
    alice = std::make_unique<CTestTunnelUser>(listenPort);
    EXPECT_EQ(engine->mediaList->FindMedia({"call-kept@alice", "alice"}), relay);
    ExpectMediaBothWays(relayPort, 20);

    engine->OnTimer(CMainObject::kTimerIdleMedia);
    EXPECT_NE(engine->mediaList->FindMedia({"call-kept@alice", "alice"}), nullptr);
    engine->OnTimer(CMainObject::kTimerIdleMedia);
    EXPECT_EQ(engine->mediaList->FindMedia({"call-kept@alice", "alice"}), nullptr);

    // Swept: the next offer of the call gets a new relay.
    const auto again = Invite("call-kept@alice", 2);
    ASSERT_TRUE(again.has_value());
    ASSERT_NE(engine->mediaList->FindMedia({"call-kept@alice", "alice"}), nullptr);
    EXPECT_EQ(ReadSdp(again->bytes).port, engine->mediaList->FindMedia({"call-kept@alice", "alice"})->relayPort);
}

// A message whose body holds no audio gets no relay and no socket, and goes
// on unchanged.
TEST_F(MediaThroughEngine, BodyWithoutAudioIsForwardedUnchangedWithoutARelay)
{
    const size_t relays = engine->mediaList->GetCount();
    const int held = engine->mediaList->Ports().HeldCount();
    const std::string message =
        WithBody(alice->MakeRequest("MESSAGE", "alice", "bob", "call-text@alice", 1), "Hello Bob\r\n", "text/plain");
    ASSERT_TRUE(alice->Send(message));
    const auto got = server.Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, message);
    EXPECT_EQ(engine->mediaList->FindMedia({"call-text@alice", "alice"}), nullptr);
    EXPECT_EQ(engine->mediaList->GetCount(), relays);
    EXPECT_EQ(engine->mediaList->Ports().HeldCount(), held);
}

// alice and bob are both users of this server. The SIP server (played by
// the test) hands alice's INVITE to bob's socket and bob's 200 OK to alice's:
// each gets a relay of their own, and each relay's far leg is the other
// relay, even though the SDP between them names the users' own addresses.
TEST_F(MediaThroughEngine, TwoTunnelUsersTalkThroughTwoJoinedRelays)
{
    const std::string callID = "a-to-b@alice";
    CTestTunnelUser bob(listenPort);
    CTestUdpSocket bobMedia;
    ASSERT_TRUE(bob.Send(bob.MakeRegister("bob", "reg-bob")));
    const auto bobRegister = server.Receive();
    ASSERT_TRUE(bobRegister.has_value());
    const int bobSocket = bobRegister->fromPort;

    // The users announce addresses other than their sockets', as phones
    // behind the tunnel do (all on loopback, so a stray send stays here).
    const std::string invite =
        WithBody(alice->MakeRequest("INVITE", "alice", "bob", callID, 1), AudioSdp("127.0.0.5", 4000));
    ASSERT_TRUE(alice->Send(invite));
    const auto atServer = server.Receive();
    ASSERT_TRUE(atServer.has_value());
    const int aliceSocket = atServer->fromPort;
    CSessionMedia *relayA = engine->mediaList->FindMedia({callID, "alice"});
    ASSERT_NE(relayA, nullptr);
    EXPECT_EQ(ReadSdp(atServer->bytes).port, relayA->relayPort);

    ASSERT_TRUE(server.SendTo(bobSocket, atServer->bytes));
    const auto atBob = bob.Receive();
    ASSERT_TRUE(atBob.has_value());
    CSessionMedia *relayB = engine->mediaList->FindMedia({callID, "bob"});
    ASSERT_NE(relayB, nullptr);
    ASSERT_NE(relayB, relayA);
    EXPECT_EQ(ReadSdp(*atBob).address, "127.0.0.1");
    EXPECT_EQ(ReadSdp(*atBob).port, relayB->relayPort);
    EXPECT_EQ(relayB->remoteIp, CTestUdpSocket::LoopbackIp()) << "bob's far leg is alice's relay";
    EXPECT_EQ(relayB->remotePort, relayA->relayPort);

    const std::string ok = WithBody(CStandInSipServer::MakeResponse(*atBob, "200 OK"), AudioSdp("127.0.0.6", 4002));
    ASSERT_TRUE(bob.Send(ok));
    const auto okAtServer = server.Receive();
    ASSERT_TRUE(okAtServer.has_value());
    EXPECT_EQ(ReadSdp(okAtServer->bytes).port, relayB->relayPort);
    ASSERT_TRUE(server.SendTo(aliceSocket, okAtServer->bytes));
    const auto atAlice = alice->Receive();
    ASSERT_TRUE(atAlice.has_value());
    EXPECT_EQ(ReadSdp(*atAlice).port, relayA->relayPort);
    EXPECT_EQ(relayA->remoteIp, CTestUdpSocket::LoopbackIp()) << "alice's far leg is bob's relay";
    EXPECT_EQ(relayA->remotePort, relayB->relayPort);
    EXPECT_EQ(engine->mediaList->GetCount(), 2u);

    // Audio both ways: an envelope is opened at its sender's relay, goes
    // plain to the other relay and reaches the other user wrapped. alice's
    // first packet teaches her relay her media socket; it reaches bob's
    // announced address, where nobody listens, as bob has not sent yet.
    const uint64_t received = engine->counters.mediaPacketsReceived;
    ASSERT_TRUE(userMedia.SendRaw(relayA->relayPort, CTestTunnelUser::WrapRTP(RtpPacket(172, 1))));
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return engine->counters.mediaPacketsReceived == received + 2; }));
    for (uint8_t round = 0; round < 2; ++round) {
        const std::string fromBob = RtpPacket(172, static_cast<uint8_t>(40 + round));
        ASSERT_TRUE(bobMedia.SendRaw(relayB->relayPort, CTestTunnelUser::WrapRTP(fromBob)));
        const auto atAliceMedia = userMedia.ReceiveRaw();
        ASSERT_TRUE(atAliceMedia.has_value());
        EXPECT_EQ(atAliceMedia->fromPort, relayA->relayPort);
        EXPECT_EQ(CTestTunnelUser::OpenRTP(atAliceMedia->bytes), fromBob);

        const std::string fromAlice = RtpPacket(172, static_cast<uint8_t>(30 + round));
        ASSERT_TRUE(userMedia.SendRaw(relayA->relayPort, CTestTunnelUser::WrapRTP(fromAlice)));
        const auto atBobMedia = bobMedia.ReceiveRaw();
        ASSERT_TRUE(atBobMedia.has_value());
        EXPECT_EQ(atBobMedia->fromPort, relayB->relayPort);
        EXPECT_EQ(CTestTunnelUser::OpenRTP(atBobMedia->bytes), fromAlice);
    }
}

// Either side may hang up. The relay stays 32 s after the BYE's 200 OK,
// counted by the engine's one-second timer, then goes and frees its port.
TEST_F(MediaThroughEngine, RelayGoes32SecondsAfterTheByeOfEitherSideIsAnswered)
{
    for (const bool userHangsUp : {true, false}) {
        SCOPED_TRACE(userHangsUp ? "the user hangs up" : "the far side hangs up");
        const std::string callID = userHangsUp ? "bye-user@alice" : "bye-far@alice";
        const auto invite = Invite(callID, 1);
        ASSERT_TRUE(invite.has_value());
        ASSERT_TRUE(Answer(*invite).has_value());
        ASSERT_TRUE(alice->Send(alice->MakeRequest("ACK", "alice", "bob", callID, 1)));
        ASSERT_TRUE(server.Receive().has_value());
        CSessionMedia *relay = engine->mediaList->FindMedia({callID, "alice"});
        ASSERT_NE(relay, nullptr);
        const int port = relay->relayPort;

        if (userHangsUp) {
            ASSERT_TRUE(alice->Send(alice->MakeRequest("BYE", "alice", "bob", callID, 2)));
            const auto bye = server.Receive();
            ASSERT_TRUE(bye.has_value());
            ASSERT_TRUE(server.Answer(*bye, "200 OK"));
            ASSERT_TRUE(alice->Receive().has_value());
        } else {
            // A BYE from bob names alice in its To header, as the router wants.
            std::string bye = alice->MakeRequest("BYE", "bob", "alice", callID, 1);
            ASSERT_TRUE(server.SendTo(invite->fromPort, bye));
            const auto atAlice = alice->Receive();
            ASSERT_TRUE(atAlice.has_value());
            ASSERT_TRUE(alice->Send(CStandInSipServer::MakeResponse(*atAlice, "200 OK")));
            ASSERT_TRUE(server.Receive().has_value());
        }
        for (uint64_t second = 0; second < CSessionMediaList::kEndedSeconds; ++second)
            engine->OnTimer(CMainObject::kTimerRates);
        ASSERT_EQ(engine->mediaList->FindMedia({callID, "alice"}), relay);
        EXPECT_FALSE(CTestLoop::IsUdpPortFree(port));
        engine->OnTimer(CMainObject::kTimerRates);
        EXPECT_EQ(engine->mediaList->FindMedia({callID, "alice"}), nullptr);
        EXPECT_TRUE(CTestLoop::IsUdpPortFree(port));
    }
}

// 1000 INVITEs with distinct Call-IDs in bursts of 50, each answered at once
// with 100 Trying, whose envelope to the user re-seeds the process generator
// with the time: relay ports once came from that generator, so the relays of
// one second (a burst takes well under one) walked the same ports and ran out
// after about 200. Every rewritten SDP must carry a port, even and in range,
// and no two the same.
TEST_F(MediaThroughEngine, ThousandInvitesInBurstsGetDistinctPorts)
{
    CProcessLimits::RaiseOpenFileLimit(); // a socket per relay, as the server has
    constexpr int kInvites = 1000;
    constexpr int kBurst = 50; // what the stand-in's receive buffer holds with room
    std::set<int> ports;
    int withoutPort = 0;
    int received = 0;
    for (int sent = 0; sent < kInvites;) {
        for (int i = 0; i < kBurst; ++i, ++sent) {
            const std::string callID = "burst-" + std::to_string(sent) + "@alice";
            ASSERT_TRUE(alice->Send(WithBody(alice->MakeRequest("INVITE", "alice", "bob", callID),
                                             AudioSdp("127.0.0.1", userMedia.Port()))));
        }
        for (; received < sent; ++received) {
            const auto invite = server.Receive();
            ASSERT_TRUE(invite.has_value()) << "INVITE " << received << " did not reach the SIP server";
            const int port = ReadSdp(invite->bytes).port;
            if (port <= 0)
                ++withoutPort;
            else
                ports.insert(port);
            EXPECT_EQ(port % 2, 0);
            EXPECT_GE(port, CRelayPorts::kDefaultMin);
            EXPECT_LE(port, CRelayPorts::kDefaultMax);
            ASSERT_TRUE(server.Answer(*invite, "100 Trying"));
        }
        alice->Discard();
    }
    EXPECT_EQ(withoutPort, 0);
    EXPECT_EQ(ports.size(), static_cast<size_t>(kInvites));
    EXPECT_EQ(engine->mediaList->GetCount(), static_cast<size_t>(kInvites));
    EXPECT_EQ(engine->counters.relayPortFailures, 0u);
}
