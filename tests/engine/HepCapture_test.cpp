// HEP capture and DSCP marking through a running engine: a registration and a
// call with audio between a test tunnel user and the stand-in SIP server,
// every SIP message of both sides found at a test collector with the
// addresses and ports it travelled between, then the call's quality report
// as its BYE is answered; and the TOS byte of what each kind of socket sends, read from
// the datagrams as they arrive (IP_RECVTOS).
#include "EngineFixture.h"

#include "media/SessionMedia.h"
#include "media/SessionMediaList.h"
#include "mock/HepDecoder.h"
#include "mock/JsonCheck.h"
#include "mock/SampleSip.h"
#include "records/HepEncoder.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>

namespace {

using samplesip::AudioSdp;
using samplesip::WithBody;

constexpr uint32_t kCaptureId = 2026;
constexpr const char *kKey = "hep-s3cret";
constexpr int kSipTos = 104;
constexpr int kMediaTos = 184;

// A datagram and the TOS byte it arrived with.
struct Marked {
    std::string bytes;
    int fromPort = 0;
    int tos = -1;
};

// Asks the kernel for each datagram's TOS byte on socket.
void WantTos(const CTestUdpSocket &socket)
{
    const int on = 1;
    ASSERT_EQ(setsockopt(socket.Fd(), IPPROTO_IP, IP_RECVTOS, &on, sizeof on), 0);
}

// The next datagram at socket with its TOS byte, running the loop meanwhile.
std::optional<Marked> ReceiveMarked(const CTestUdpSocket &socket)
{
    std::optional<Marked> got;
    CTestLoop::PumpUntil([&] {
        std::string buffer(CTestUdpSocket::kLargest, '\0');
        iovec iov{buffer.data(), buffer.size()};
        sockaddr_in from{};
        alignas(cmsghdr) char control[64];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(socket.Fd(), &msg, MSG_DONTWAIT);
        if (n < 0)
            return false;
        Marked marked{buffer.substr(0, static_cast<size_t>(n)), ntohs(from.sin_port), -1};
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
                marked.tos = *reinterpret_cast<const unsigned char *>(CMSG_DATA(c));
        got = marked;
        return true;
    });
    return got;
}

class HepCaptureTest : public EngineFixture {
protected:
    void SetUp() override
    {
        SetOperatorMessageSink([this](const std::string &text, const std::string &caption, OperatorIcon) {
            messages.push_back(caption + ": " + text);
        });
        engine = std::make_unique<CMainObject>();
        engine->SetHepCapture("127.0.0.1:" + std::to_string(collector.Port()), kCaptureId, kKey);
        engine->SetSipTos(kSipTos);
        engine->SetMediaTos(kMediaTos);
        ASSERT_TRUE(StartEngine());
        WantTos(server);
        WantTos(userMedia);
        WantTos(farMedia);
    }

    // Every capture that reached the collector by now, decoded (a datagram
    // that does not decode fails the test).
    std::vector<CHepMessage> Captured()
    {
        std::vector<CHepMessage> decoded;
        CTestLoop::PumpFor(kQuiet);
        while (const auto datagram = collector.TryReceiveRaw()) {
            const auto message = CHepMessage::Decode(datagram->bytes);
            EXPECT_TRUE(message.has_value()) << "not HEP v3: " << datagram->bytes.size() << " bytes";
            if (message)
                decoded.push_back(*message);
        }
        return decoded;
    }

    CTestUdpSocket collector;
    CTestUdpSocket userMedia;
    CTestUdpSocket farMedia;
};

// One SIP message as the collector must show it.
struct Expected {
    std::string what;
    std::string payload;
    int sourcePort;
    int destinationPort;
};

TEST_F(HepCaptureTest, EverySipMessageOfBothSidesAndTheRelaysQualityReachTheCollector)
{
    CTestTunnelUser user(listenPort);
    WantTos(user);
    const int64_t before = std::time(nullptr);
    std::vector<Expected> expected;

    // Each request from the user: the opened text at the Listen Port, then
    // the same (or its rewrite) from the user's own socket to the SIP
    // server; each answer: from the server to that socket, then to the user.
    const auto roundTrip = [&](const std::string &request, const std::string &answerBody) {
        EXPECT_TRUE(user.Send(request));
        const auto atServer = ReceiveMarked(server);
        EXPECT_TRUE(atServer.has_value());
        if (!atServer)
            return std::optional<Marked>();
        EXPECT_EQ(atServer->tos, kSipTos) << "per-user socket";
        expected.push_back({"from user", request, user.Port(), listenPort});
        expected.push_back({"to server", atServer->bytes, atServer->fromPort, server.Port()});
        if (request.starts_with("ACK"))
            return atServer;
        std::string answer = CStandInSipServer::MakeResponse(atServer->bytes, "200 OK");
        if (!answerBody.empty())
            answer = WithBody(answer, answerBody);
        EXPECT_TRUE(server.SendTo(atServer->fromPort, answer));
        const auto atUser = ReceiveMarked(user);
        EXPECT_TRUE(atUser.has_value());
        if (atUser) {
            EXPECT_EQ(atUser->tos, kSipTos) << "Listen Port";
            expected.push_back({"from server", answer, server.Port(), atServer->fromPort});
            expected.push_back({"to user", *CTestTunnelUser::Open(atUser->bytes), listenPort, user.Port()});
        }
        return atServer;
    };

    const std::string callID = "call-1@hep";
    ASSERT_TRUE(roundTrip(user.MakeRegister("alice", "reg-1@hep"), ""));
    ASSERT_TRUE(roundTrip(
        WithBody(user.MakeRequest("INVITE", "alice", "bob", callID, 1), AudioSdp("127.0.0.1", userMedia.Port())),
        AudioSdp("127.0.0.1", farMedia.Port())));
    ASSERT_TRUE(roundTrip(user.MakeRequest("ACK", "alice", "bob", callID, 1), ""));
    const CSessionMedia *relay = engine->mediaList->FindMedia({callID, "alice"});
    ASSERT_NE(relay, nullptr);
    const int relayPort = relay->relayPort;

    // Ten packets each way, marked for media on the wire.
    for (int i = 0; i < 10; ++i) {
        std::string rtp(172, '\0');
        rtp[0] = '\x80';
        rtp[3] = static_cast<char>(i);
        ASSERT_TRUE(userMedia.SendRaw(relayPort, CTestTunnelUser::WrapRTP(rtp)));
        const auto atFar = ReceiveMarked(farMedia);
        ASSERT_TRUE(atFar.has_value());
        EXPECT_EQ(atFar->tos, kMediaTos);
        ASSERT_TRUE(farMedia.SendRaw(relayPort, rtp));
        const auto atUser = ReceiveMarked(userMedia);
        ASSERT_TRUE(atUser.has_value());
        EXPECT_EQ(atUser->tos, kMediaTos);
    }
    ASSERT_TRUE(roundTrip(user.MakeRequest("BYE", "alice", "bob", callID, 2), ""));

    // The call's record goes out with the BYE's 200 OK, and its quality
    // report with it; the relay stays for retransmissions.
    std::vector<CHepMessage> sip = Captured();
    std::vector<CHepMessage> reports;
    std::erase_if(sip, [&reports](const CHepMessage &m) {
        if (m.protocolType != CHepEncoder::kProtocolQualityJson)
            return false;
        reports.push_back(m);
        return true;
    });
    ASSERT_EQ(sip.size(), expected.size());
    const std::vector<uint16_t> order = {1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 14, 17, 15};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(std::to_string(i) + ": " + expected[i].what + " " +
                     expected[i].payload.substr(0, expected[i].payload.find(' ')));
        const CHepMessage &m = sip[i];
        EXPECT_EQ(m.chunkTypes, order);
        EXPECT_EQ(m.family, 2);
        EXPECT_EQ(m.protocol, 17);
        EXPECT_EQ(m.protocolType, CHepEncoder::kProtocolSip);
        EXPECT_EQ(m.captureId, kCaptureId);
        EXPECT_EQ(m.authKey, kKey);
        EXPECT_EQ(m.payload, expected[i].payload);
        EXPECT_EQ(m.sourceIp, CTestUdpSocket::LoopbackIp());
        EXPECT_EQ(m.destinationIp, CTestUdpSocket::LoopbackIp());
        EXPECT_EQ(m.sourcePort, expected[i].sourcePort);
        EXPECT_EQ(m.destinationPort, expected[i].destinationPort);
        EXPECT_GE(m.seconds, before);
        EXPECT_LE(m.seconds, std::time(nullptr));
        EXPECT_LT(m.microseconds, 1000000u);
        const bool ofCall = m.payload.find("Call-ID: " + callID + "\r\n") != std::string::npos;
        EXPECT_EQ(m.correlationId, ofCall ? callID : "reg-1@hep");
    }

    ASSERT_EQ(reports.size(), 1u);
    // Its relay goes 32 s later without a second report.
    for (uint64_t second = 0; second <= CSessionMediaList::kEndedSeconds; ++second)
        engine->OnTimer(CMainObject::kTimerRates);
    ASSERT_EQ(engine->mediaList->FindMedia({callID, "alice"}), nullptr);
    EXPECT_TRUE(Captured().empty());
    const CHepMessage &report = reports[0];
    EXPECT_EQ(report.protocolType, CHepEncoder::kProtocolQualityJson);
    EXPECT_EQ(report.correlationId, callID);
    EXPECT_EQ(report.captureId, kCaptureId);
    EXPECT_EQ(report.authKey, kKey);
    EXPECT_EQ(report.sourcePort, relayPort);
    EXPECT_EQ(report.destinationPort, farMedia.Port());
    EXPECT_TRUE(CJsonCheck::IsOneValue(report.payload)) << report.payload;
    EXPECT_NE(report.payload.find("\"call_id\":\"" + callID + "\""), std::string::npos) << report.payload;
    EXPECT_NE(report.payload.find("\"reason\":\"bye\""), std::string::npos) << report.payload;
    EXPECT_NE(report.payload.find("\"from_user\":{\"packets\":10,"), std::string::npos) << report.payload;
    EXPECT_NE(report.payload.find("\"to_user\":{\"packets\":10,"), std::string::npos) << report.payload;
    EXPECT_EQ(engine->counters.hepMessages, expected.size() + 1);
    EXPECT_EQ(engine->counters.hepDropped, 0u);
    EXPECT_TRUE(messages.empty()) << messages.front();
}

// Without the options nothing is captured and nothing is marked: the
// system's TOS byte (0) stays.
TEST_F(EngineFixture, WithoutCaptureNothingIsSentAndNothingIsMarked)
{
    EXPECT_EQ(engine->hep, nullptr);
    CTestTunnelUser user(listenPort);
    WantTos(server);
    ASSERT_TRUE(user.Send(user.MakeRegister("alice", "reg-0@hep")));
    const auto atServer = ReceiveMarked(server);
    ASSERT_TRUE(atServer.has_value());
    EXPECT_EQ(atServer->tos, 0);
    EXPECT_EQ(engine->counters.hepMessages, 0u);
}

// A collector that cannot be resolved fails the start, told; one that is
// unreachable drops what it cannot send, counted, and the tunnel goes on.
TEST_F(EngineFixture, CaptureThatCannotGoIsToldOrCountedAndTheTunnelGoesOn)
{
    engine->SetHepCapture("no-such-collector.invalid:9060", 1, "");
    EXPECT_EQ(engine->Start("127.0.0.1", listenPort, "127.0.0.1", server.Port()), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("HEP collector no-such-collector.invalid:9060 cannot be reached"), std::string::npos);

    // Loopback's broadcast address, which a socket without SO_BROADCAST may
    // not send to: the kernel refuses every capture (and nothing leaves the host).
    engine->SetHepCapture("127.255.255.255:9060", 1, "");
    ASSERT_TRUE(StartEngine());
    CTestTunnelUser user(listenPort);
    const auto reg = Register(user, "alice", "reg-2@hep");
    EXPECT_FALSE(reg.bytes.empty());
    EXPECT_EQ(engine->counters.hepMessages, 2u);
    EXPECT_EQ(engine->counters.hepDropped, 2u);
}

} // namespace
