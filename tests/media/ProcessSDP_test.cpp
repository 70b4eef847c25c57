// The media step of one relay: the leg recorded from an SDP, and the golden
// rewrites in both directions.
#include "media/SessionMedia.h"

#include "media/RelayPorts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

namespace {

constexpr int kRelayPort = 30000;
constexpr const char *kRelayIp = "192.0.2.1";

// The SDP body with `{ADDR}` and `{PORT}` filled in.
std::string Body(const std::string &address, const std::string &port)
{
    return "v=0\r\n"
           "o=alice 2890844526 2890844526 IN IP4 host.example.com\r\n"
           "s=-\r\n"
           "c=IN IP4 " +
           address +
           "\r\n"
           "t=0 0\r\n"
           "m=audio " +
           port +
           " RTP/AVP 0 8 101\r\n"
           "a=rtpmap:101 telephone-event/8000\r\n";
}

std::string Message(const std::string &body)
{
    return "INVITE sip:bob@example.com SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK776asdhds\r\n"
           "Call-ID: a84b4c76e66710@10.0.0.5\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

uint32_t Ip(const char *dotted)
{
    return inet_addr(dotted);
}

} // namespace

// From a user the connection address stays as read and only the port becomes
// the relay's; from the SIP server both become the relay's.
TEST(ProcessSDP, GoldenRewritesAndRecordedLegs)
{
    struct Row {
        const char *name;
        int direction;
        std::string in;
        std::string out;
        uint32_t ip;
        int port;
    };
    const std::string relayPort = std::to_string(kRelayPort);
    const std::vector<Row> rows = {
        {"from user", 1, Message(Body("10.0.0.5", "49170")), Message(Body("10.0.0.5", relayPort)), Ip("10.0.0.5"),
         49170},
        {"from server", 0, Message(Body("198.51.100.7", "5004")), Message(Body(kRelayIp, relayPort)),
         Ip("198.51.100.7"), 5004},
        {"port count", 0, Message(Body("198.51.100.7", "5004/2")), Message(Body(kRelayIp, relayPort)),
         Ip("198.51.100.7"), 5004},
        {"declined stream", 1, Message(Body("10.0.0.5", "0")), Message(Body("10.0.0.5", relayPort)), Ip("10.0.0.5"), 0},
        // The TTL suffix makes the address unusable as a leg; towards the user
        // it is replaced by the relay address without it.
        {"multicast with TTL", 0, Message(Body("224.2.1.1/127", "5004")), Message(Body(kRelayIp, relayPort)), 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        CSessionMedia relay;
        relay.relayIp = kRelayIp;
        relay.relayPort = kRelayPort;
        std::string output;
        EXPECT_EQ(relay.ProcessSDP(row.direction, row.in, output), 1);
        EXPECT_EQ(output, row.out);
        const uint32_t ip = row.direction == 1 ? relay.userIp : relay.remoteIp;
        const int port = row.direction == 1 ? relay.userPort : relay.remotePort;
        EXPECT_EQ(ip, row.ip);
        EXPECT_EQ(port, row.port);
        // The other leg is untouched.
        EXPECT_EQ(row.direction == 1 ? relay.remoteIp : relay.userIp, 0u);
    }
}

// A relay that could not open a port declines the stream rather than point
// the other side at a port nobody listens on.
TEST(ProcessSDP, RelayWithoutSocketWritesPortZero)
{
    CSessionMedia relay;
    relay.relayIp = kRelayIp;
    std::string output;
    EXPECT_EQ(relay.ProcessSDP(0, Message(Body("198.51.100.7", "5004")), output), 1);
    EXPECT_EQ(output, Message(Body(kRelayIp, "0")));
}

TEST(ProcessSDP, OpenedRelayWritesItsOwnPort)
{
    CRelayPorts ports;
    CSessionMedia relay;
    relay.relayIp = kRelayIp;
    ASSERT_EQ(relay.OpenSocket(ports), CSocketRTP::OpenResult::Opened);
    std::string output;
    EXPECT_EQ(relay.ProcessSDP(1, Message(Body("10.0.0.5", "49170")), output), 1);
    EXPECT_EQ(output, Message(Body("10.0.0.5", std::to_string(relay.relayPort))));
}

// A host name would need a lookup that blocks every call: it is not looked
// up, and the leg keeps what it knew (its first datagram will teach it).
TEST(ProcessSDP, HostNameConnectionAddressIsNotLookedUp)
{
    for (int direction : {0, 1}) {
        SCOPED_TRACE(direction);
        CSessionMedia relay;
        relay.relayIp = kRelayIp;
        relay.relayPort = kRelayPort;
        relay.userIp = relay.remoteIp = Ip("203.0.113.9");
        relay.userPort = relay.remotePort = 7078;
        std::string output;
        EXPECT_EQ(relay.ProcessSDP(direction, Message(Body("localhost", "49170")), output), 1);
        EXPECT_EQ(relay.userIp, Ip("203.0.113.9"));
        EXPECT_EQ(relay.remoteIp, Ip("203.0.113.9"));
        EXPECT_EQ(relay.userPort, 7078);
        EXPECT_EQ(relay.remotePort, 7078);
        // Read upper-cased, written back as read towards the server.
        EXPECT_EQ(output, Message(Body(direction == 1 ? "LOCALHOST" : kRelayIp, std::to_string(kRelayPort))));
    }
}

TEST(ProcessSDP, UnreadableSdpRecordsNothingAndLeavesOutputAlone)
{
    const std::vector<std::pair<const char *, std::string>> rows = {
        {"no body", "BYE sip:bob@example.com SIP/2.0\r\nContent-Length: 0\r\n\r\n"},
        {"IPv6 only", Message("v=0\r\nc=IN IP6 2001:db8::1\r\nm=audio 4000 RTP/AVP 0\r\n")},
        {"LF line ends", Message("v=0\nc=IN IP4 10.0.0.5\nm=audio 4000 RTP/AVP 0\n")},
        {"no audio", Message("v=0\r\nc=IN IP4 10.0.0.5\r\nm=video 4000 RTP/AVP 31\r\n")},
    };
    for (const auto &[name, text] : rows) {
        SCOPED_TRACE(name);
        CSessionMedia relay;
        relay.relayPort = kRelayPort;
        std::string output = "untouched";
        EXPECT_EQ(relay.ProcessSDP(1, text, output), 0);
        EXPECT_EQ(output, "untouched");
        EXPECT_FALSE(relay.IsUserLearnt());
        EXPECT_FALSE(relay.IsRemoteLearnt());
    }
}
