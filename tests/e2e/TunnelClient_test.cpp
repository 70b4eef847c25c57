// The tunnel client in-process: real UDP sockets on 127.0.0.1 stand in for the
// phone, the tunnel server's Listen Port and a relay port; the Qt loop runs
// until each expected datagram arrives or a deadline passes.
#include "crypt/DataCryptRTP.h"
#include "mock/SampleSip.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"
#include "mock/TestUdpSocket.h"
#include "programs/client/TunnelClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::chrono::milliseconds kQuiet{200}; // for a datagram that must not arrive
const uint32_t kLoopback = CTestUdpSocket::LoopbackIp();

std::string Replace(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

const std::string kRegister = "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
                              "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK1\r\n"
                              "From: <sip:alice@127.0.0.1>;tag=1\r\n"
                              "To: <sip:alice@127.0.0.1>\r\n"
                              "Call-ID: reg-1\r\n"
                              "CSeq: 1 REGISTER\r\n"
                              "Contact: <sip:alice@127.0.0.1:5061>\r\n"
                              "Content-Length: 0\r\n\r\n";

// An INVITE or its 200 OK with an SDP naming address and port, and the
// Content-Length of that body. The origin line keeps an address of its own,
// which no rewrite touches.
std::string WithSDP(const std::string &head, const std::string &address, int port)
{
    return samplesip::WithBody(head +
                                   "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK2\r\n"
                                   "From: <sip:alice@127.0.0.1>;tag=1\r\n"
                                   "To: <sip:bob@127.0.0.1>\r\n"
                                   "Call-ID: call-1\r\n"
                                   "CSeq: 1 INVITE\r\n" +
                                   std::string(samplesip::kNoBody),
                               samplesip::AudioSdp(address, port, "10.9.8.7"));
}

class TunnelClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(client.Start(kLoopback, server.Port(), "127.0.0.1", 0));
        clientPort = client.LocalPort();
    }
    // The phone registers, so that the client knows where the phone is.
    void Register()
    {
        phone.SendRaw(clientPort, kRegister);
        const auto envelope = server.ReceiveRaw();
        ASSERT_TRUE(envelope);
        serverSidePort = envelope->fromPort;
    }

    CTunnelClient client;
    CTestUdpSocket phone, server, phoneMedia, relay;
    int clientPort = 0;
    int serverSidePort = 0; // the client's socket towards the server
};

const std::string kInvite = "INVITE sip:bob@127.0.0.1 SIP/2.0\r\n";
const std::string kOk = "SIP/2.0 200 OK\r\n";
const std::string kPacket = std::string("\x80\x00\x00\x01", 4) + std::string(168, 'U'); // 172-byte RTP

TEST_F(TunnelClientTest, SignallingIsWrappedTowardsTheServerAndOpenedTowardsThePhone)
{
    phone.SendRaw(clientPort, kRegister);
    // The server answers where the envelope came from: the client's
    // server-side socket, not its phone-side port.
    const auto envelope = server.ReceiveRaw();
    ASSERT_TRUE(envelope);
    serverSidePort = envelope->fromPort;
    EXPECT_EQ(envelope->bytes.size() % 8, 0u);
    EXPECT_EQ(CTestTunnelUser::Open(envelope->bytes), kRegister);

    const std::string ok = Replace(kRegister, "REGISTER sip:127.0.0.1 SIP/2.0", "SIP/2.0 200 OK");
    server.SendRaw(serverSidePort, CTestTunnelUser::Wrap(ok));
    EXPECT_EQ(phone.ReceiveBytes(), ok);
}

TEST_F(TunnelClientTest, CallMediaRunsThroughOneClientPortPerCall)
{
    Register();
    phone.SendRaw(clientPort, WithSDP(kInvite, "127.0.0.1", phoneMedia.Port()));
    const auto invite = server.ReceiveBytes();
    ASSERT_TRUE(invite);
    const CClientMediaPort *media = client.FindMediaPort("call-1");
    ASSERT_NE(media, nullptr);
    const int port = media->Port();
    EXPECT_EQ(CTestTunnelUser::Open(*invite), WithSDP(kInvite, "127.0.0.1", port));

    // Media from the phone before the relay is known has nowhere to go.
    phoneMedia.SendRaw(port, kPacket);
    EXPECT_FALSE(relay.ReceiveBytes(kQuiet));

    // A relay announced on the wildcard address is the server's own address;
    // the phone is told this client's address and the same port.
    server.SendRaw(serverSidePort, CTestTunnelUser::Wrap(WithSDP(kOk, "0.0.0.0", relay.Port())));
    EXPECT_EQ(phone.ReceiveBytes(), WithSDP(kOk, "127.0.0.1", port));
    EXPECT_EQ(client.MediaPortCount(), 1u);

    phoneMedia.SendRaw(port, kPacket);
    const auto wrapped = relay.ReceiveBytes();
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(CDataCryptRTP().IsEncrypted(wrapped->data(), static_cast<int>(wrapped->size())), 1);
    EXPECT_EQ(CTestTunnelUser::OpenRTP(*wrapped), kPacket);

    const std::string echo = kPacket.substr(0, 33);
    relay.SendRaw(port, CTestTunnelUser::WrapRTP(echo));
    const auto opened = phoneMedia.ReceiveRaw();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->bytes, echo);
    EXPECT_EQ(opened->fromPort, port);
    EXPECT_EQ(client.Counters().packetsToServer, 1u);
    EXPECT_EQ(client.Counters().packetsToPhone, 1u);

    // A stranger who finds the port gets nothing in either direction, and
    // moves neither leg.
    CTestUdpSocket stranger("127.0.0.5");
    stranger.SendRaw(port, CTestTunnelUser::WrapRTP(echo)); // posing as the relay
    stranger.SendRaw(port, kPacket);                        // posing as the phone
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return client.Counters().strangerPackets == 2; }));
    EXPECT_FALSE(phoneMedia.ReceiveRaw(kQuiet));
    EXPECT_FALSE(relay.ReceiveRaw(kQuiet));
    EXPECT_EQ(media->RelayPort(), relay.Port());
    EXPECT_EQ(media->PhonePort(), phoneMedia.Port());
}

TEST_F(TunnelClientTest, HostileDatagramsAreDroppedAndTheClientCarriesOn)
{
    Register();
    const std::string ok = Replace(kRegister, "REGISTER sip:127.0.0.1 SIP/2.0", "SIP/2.0 200 OK");
    CTestUdpSocket stranger;
    struct Case {
        const char *name;
        const CTestUdpSocket &from;
        std::string data;
        bool towardsServer; // sent to the client's phone side, else to its server side
    };
    const std::vector<Case> cases = {
        {"envelope too short to hold its prefix", server, std::string(16, 'x'), false},
        {"plain SIP from the server address", server, ok, false},
        {"envelope of text that is not SIP", server, CTestTunnelUser::Wrap("no request line here"), false},
        {"envelope of SIP behind an empty line", server, CTestTunnelUser::Wrap("\r\n" + ok), false},
        {"envelope of nothing but zeros", server, CTestTunnelUser::Wrap(std::string(40, '\0')), false},
        {"datagram larger than any envelope", server, std::string(64500, 'x'), false},
        {"good envelope from another address", stranger, CTestTunnelUser::Wrap(ok), false},
        {"envelope from the phone", phone, CTestTunnelUser::Wrap(kRegister), true},
        {"keep-alive from the phone", phone, "\r\n\r\n", true},
        {"zeros from the phone", phone, std::string(64, '\0'), true},
        {"datagram larger than any SIP text", phone, std::string(64500, 'R'), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.from.SendRaw(c.towardsServer ? clientPort : serverSidePort, c.data);
        EXPECT_FALSE((c.towardsServer ? server : phone).ReceiveBytes(kQuiet));
    }
    server.SendRaw(serverSidePort, CTestTunnelUser::Wrap(ok));
    EXPECT_EQ(phone.ReceiveBytes(), ok);
}

TEST(TunnelClientSweep, SilentMediaPortsGoOnTheSecondSweep)
{
    CTunnelClient client;
    CTestUdpSocket phone, server, phoneMedia;
    ASSERT_TRUE(client.Start(kLoopback, server.Port(), "127.0.0.1", 0));
    for (const char *callID : {"quiet", "talking"}) {
        phone.SendRaw(client.LocalPort(), Replace(WithSDP(kInvite, "127.0.0.1", phoneMedia.Port()), "call-1", callID));
        ASSERT_TRUE(server.ReceiveBytes());
    }
    ASSERT_EQ(client.MediaPortCount(), 2u);
    const int talking = client.FindMediaPort("talking")->Port();

    client.SweepMediaPorts();
    // Sent from a new address, so that its arrival shows in the learnt leg.
    CTestUdpSocket movedPhone;
    movedPhone.SendRaw(talking, kPacket);
    CTestLoop::PumpUntil([&] { return client.FindMediaPort("talking")->PhonePort() == movedPhone.Port(); });
    client.SweepMediaPorts();
    EXPECT_EQ(client.FindMediaPort("quiet"), nullptr);
    EXPECT_NE(client.FindMediaPort("talking"), nullptr);

    client.SweepMediaPorts();
    client.SweepMediaPorts();
    EXPECT_EQ(client.MediaPortCount(), 0u);
}

} // namespace
