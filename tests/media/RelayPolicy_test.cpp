// Where a relay may send and whom it hears: forbidden destinations (through
// real sockets and as a table), SDP addresses taken only as canonical dotted
// quads, and the legs locked by strict learning.
#include "media/RelayPolicy.h"
#include "media/RelayPorts.h"
#include "media/SessionMedia.h"

#include "mock/SampleSip.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"
#include "mock/TestUdpSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

uint32_t Ip(const char *text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

TEST(RelayPolicy, ForbiddenDestinations)
{
    CRelayPolicy internet;
    internet.allowLoopback = false;
    internet.listenIp = Ip("203.0.113.5");
    internet.listenPort = 8891;
    CRelayPolicy onLoopback = internet;
    onLoopback.allowLoopback = true;
    onLoopback.listenIp = Ip("127.0.0.1");
    struct Case {
        const char *ip;
        int port;
        bool internetMay;
        bool loopbackMay;
    };
    const std::vector<Case> cases = {
        {"198.51.100.7", 4000, true, true},      {"0.0.0.0", 4000, false, false},
        {"0.1.2.3", 4000, false, false},         {"127.0.0.1", 4000, false, true},
        {"127.9.9.9", 4000, false, true},        {"224.0.0.1", 4000, false, false},
        {"239.255.255.250", 1900, false, false}, {"240.0.0.1", 4000, false, false},
        {"255.255.255.255", 4000, false, false}, {"203.0.113.5", 8891, false, true},
        {"127.0.0.1", 8891, false, false},       {"198.51.100.7", 8891, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
        EXPECT_EQ(internet.MaySendTo(Ip(c.ip), c.port), c.internetMay);
        EXPECT_EQ(onLoopback.MaySendTo(Ip(c.ip), c.port), c.loopbackMay);
    }
}

// The rule itself, over a host with two addresses besides loopback: none of
// the server's sockets on any of them, nor the SIP server's signalling port;
// the same ports elsewhere, and other ports of the host, are destinations.
TEST(RelayPolicy, OwnSocketsAndTheSipServerAreNoDestination)
{
    CHostAddresses host;
    host.Set({Ip("198.51.100.9"), Ip("203.0.113.5")});
    CBoundPorts own;
    own.Add(40000);
    CRelayPolicy policy;
    policy.allowLoopback = true;
    policy.listenPort = 8891;
    policy.metricsPort = 9100;
    policy.serverIp = Ip("192.0.2.50");
    policy.serverPort = 5060;
    policy.hostAddresses = &host;
    policy.ownPorts = &own;
    struct Case {
        const char *ip;
        int port;
        bool may;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", 8891, false},    {"203.0.113.5", 8891, false}, {"198.51.100.9", 8891, false},
        {"127.0.0.1", 40000, false},   {"127.3.2.1", 40000, false},  {"203.0.113.5", 40000, false},
        {"198.51.100.9", 9100, false}, {"127.0.0.1", 9100, false},   {"192.0.2.50", 5060, false},
        {"203.0.113.5", 40002, true},  {"127.0.0.1", 40002, true},   {"192.0.2.51", 40000, true},
        {"192.0.2.51", 8891, true},    {"192.0.2.50", 5061, true},   {"192.0.2.50", 40000, true},
    };
    const uint64_t before = policy.Generation();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
        EXPECT_EQ(policy.MaySendTo(Ip(c.ip), c.port), c.may);
    }
    own.Remove(40000);
    EXPECT_TRUE(policy.MaySendTo(Ip("203.0.113.5"), 40000)) << "a port the server let go";
    host.Set({Ip("198.51.100.9")});
    EXPECT_TRUE(policy.MaySendTo(Ip("203.0.113.5"), 8891)) << "an address the host no longer has";
    EXPECT_NE(policy.Generation(), before) << "relays take their verdicts again";
}

class PolicedRelay : public ::testing::Test {
protected:
    void SetUp() override
    {
        relay.SetCounters({&sent, &received, &traffic});
        relay.SetPolicy(&policy);
        ASSERT_EQ(relay.OpenSocket(ports), CSocketRTP::OpenResult::Opened);
    }
    // What the server's side says in SDP: the far leg at 127.0.0.1.
    void FarSaysLoopback(int port)
    {
        std::string out;
        relay.ProcessSDP(
            0,
            samplesip::WithBody("SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", samplesip::AudioSdp("127.0.0.1", port)),
            out);
    }

    CRelayPolicy policy;
    int32_t sent = 0;
    int32_t received = 0;
    CTrafficCounters traffic;
    CRelayPorts ports;
    CSessionMedia relay;
    CTestUdpSocket user;
    CTestUdpSocket far;
};

// An SDP naming 127.0.0.1 makes no datagram leave the relay unless the server
// itself is on loopback.
TEST_F(PolicedRelay, LoopbackFarLegOnlyWhenTheServerIsOnLoopback)
{
    for (const bool allowLoopback : {false, true}) {
        SCOPED_TRACE(allowLoopback);
        policy.allowLoopback = allowLoopback;
        ++policy.version; // the relay keeps its verdict on the far leg otherwise
        FarSaysLoopback(far.Port());
        ASSERT_TRUE(user.SendRaw(relay.relayPort, CTestTunnelUser::WrapRTP(std::string(172, 'a'))));
        EXPECT_EQ(far.ReceiveBytes(allowLoopback ? 3000ms : 200ms).has_value(), allowLoopback);
    }
    EXPECT_EQ(traffic.Dropped(DropReason::ForbiddenDestination), 1u);
}

// Neither a leading zero nor a host name is an address: the leg is left to
// its first datagram, and nothing is looked up.
TEST_F(PolicedRelay, OnlyCanonicalQuadsInSdpAreAddresses)
{
    struct Case {
        const char *address;
        bool recorded;
    };
    for (const Case c : {Case{"10.0.0.8", true}, Case{"10.0.0.08", false}, Case{"sip.example.net", false},
                         Case{"010.0.0.8", false}, Case{"10.0.0.256", false}}) {
        SCOPED_TRACE(c.address);
        CSessionMedia fresh;
        std::string out;
        fresh.ProcessSDP(
            0, samplesip::WithBody("SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", samplesip::AudioSdp(c.address, 4000)),
            out);
        EXPECT_EQ(fresh.IsRemoteLearnt(), c.recorded);
    }
}

// Strict learning: the user leg hears only the user's established route, the
// far leg only the address of the server side's SDP, each from any port.
TEST_F(PolicedRelay, StrictLegsHearOnlyTheirAddresses)
{
    policy.strict = true;
    FarSaysLoopback(far.Port());
    relay.LockUserLeg(CTestUdpSocket::LoopbackIp());
    CTestUdpSocket strangerUser("127.0.0.5");
    CTestUdpSocket strangerFar("127.0.0.6");

    ASSERT_TRUE(strangerUser.SendRaw(relay.relayPort, CTestTunnelUser::WrapRTP(std::string(172, 's'))));
    ASSERT_TRUE(strangerFar.SendRaw(relay.relayPort, std::string(172, 'f')));
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return traffic.Dropped(DropReason::MediaFromStranger) == 2; }));
    EXPECT_FALSE(far.ReceiveBytes(200ms).has_value());

    const std::string packet(172, 'u');
    ASSERT_TRUE(user.SendRaw(relay.relayPort, CTestTunnelUser::WrapRTP(packet)));
    EXPECT_EQ(far.ReceiveBytes(), packet);
    ASSERT_TRUE(far.SendRaw(relay.relayPort, packet));
    const auto back = user.ReceiveBytes();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(CTestTunnelUser::OpenRTP(*back), packet);
    EXPECT_EQ(relay.userPort, user.Port()) << "the strangers moved no leg";
}

} // namespace
