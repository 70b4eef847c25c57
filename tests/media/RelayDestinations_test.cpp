// Where a running engine's relays refuse to send: every socket of the server
// on every address of the host (the Listen Port, a per-user socket, another
// call's relay, the relay itself, the metrics port) and the SIP server's
// signalling address, whatever the Listen IP says; and a join that ends with
// either of its relays.
#include "engine/MainObject.h"
#include "engine/OperatorMessage.h"
#include "media/SessionMedia.h"
#include "media/SessionMediaList.h"
#include "mock/SampleSip.h"
#include "mock/StandInSipServer.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using samplesip::AudioSdp;
using samplesip::WithBody;

constexpr int kStartTries = 5;

// The first address of an interface that is not loopback, as text; empty
// when the host has none (the rows that need one are left out then).
std::string HostAddress()
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::string found;
    for (const ifaddrs *entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, text, sizeof text);
        found = text;
    }
    freeifaddrs(list);
    return found;
}

class RelayDestinations : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetOperatorMessageSink([this](const std::string &text, const std::string &caption, OperatorIcon) {
            messages.push_back(caption + ": " + text);
        });
        engine = std::make_unique<CMainObject>();
    }
    void TearDown() override
    {
        engine.reset();
        SetOperatorMessageSink({});
        EXPECT_TRUE(messages.empty()) << messages.front();
    }

    bool Start(const std::string &listenIp)
    {
        for (int i = 0; i < kStartTries; ++i) {
            const int port = CTestLoop::FreeUdpPort();
            if (engine->Start(listenIp, port, "127.0.0.1", server.Port()) == 1) {
                listenPort = port;
                alice = std::make_unique<CTestTunnelUser>(listenPort);
                return true;
            }
        }
        return false;
    }

    // alice's INVITE for callID offering her media socket: the request as the
    // server got it (its sender is alice's per-user socket).
    CTestUdpSocket::Datagram Invite(const std::string &callID)
    {
        EXPECT_TRUE(alice->Send(WithBody(alice->MakeRequest("INVITE", "alice", "bob", callID, 1),
                                         AudioSdp("127.0.0.1", userMedia.Port()))));
        return server.Receive().value_or(CTestUdpSocket::Datagram{});
    }

    // The server answers invite with its media at address:port.
    void Answer(const CTestUdpSocket::Datagram &invite, const std::string &address, int port)
    {
        ASSERT_TRUE(server.SendTo(invite.fromPort, WithBody(CStandInSipServer::MakeResponse(invite.bytes, "200 OK"),
                                                            AudioSdp(address, port))));
        ASSERT_TRUE(alice->Receive().has_value());
    }

    // One envelope from alice's media socket to relayPort: true when the
    // relay sent it on, false when it refused the destination.
    bool RelaySends(int relayPort)
    {
        const uint64_t sent = engine->counters.mediaPacketsSent;
        const uint64_t refused = engine->counters.Dropped(DropReason::ForbiddenDestination);
        EXPECT_TRUE(userMedia.SendRaw(relayPort, CTestTunnelUser::WrapRTP(std::string(172, '\x80'))));
        EXPECT_TRUE(CTestLoop::PumpUntil([&] {
            return engine->counters.mediaPacketsSent != sent ||
                   engine->counters.Dropped(DropReason::ForbiddenDestination) != refused;
        }));
        return engine->counters.mediaPacketsSent != sent;
    }

    CStandInSipServer server;
    std::unique_ptr<CMainObject> engine;
    std::unique_ptr<CTestTunnelUser> alice;
    int listenPort = 0;
    std::vector<std::string> messages;
    CTestUdpSocket userMedia;
};

} // namespace

// An SDP from the SIP server's side names each socket of the server in turn,
// on loopback and on the host's other address, with the Listen IP empty, a
// host name, loopback and the host's address: the relay sends to none of
// them. A port nobody of the server holds is reached as before.
TEST_F(RelayDestinations, NoSocketOfTheServerOnAnyHostAddress)
{
    const std::string hostAddress = HostAddress();
    const int metricsPort = CTestLoop::FreeUdpPort();
    CTestUdpSocket stranger; // a port on this host that the server does not hold
    std::vector<std::string> listenIps = {"", "localhost", "127.0.0.1"};
    std::vector<std::string> addresses = {"127.0.0.1"};
    if (!hostAddress.empty()) {
        listenIps.push_back(hostAddress);
        addresses.push_back(hostAddress);
    }
    engine->SetMetricsPort(metricsPort);

    enum class Target { ListenPort, UserSocket, OtherRelay, OwnRelay, MetricsPort, SipServer, Stranger };
    struct Row {
        const char *name;
        Target target;
    };
    const std::vector<Row> rows = {
        {"the Listen Port", Target::ListenPort},      {"alice's per-user socket", Target::UserSocket},
        {"another call's relay", Target::OtherRelay}, {"the relay itself", Target::OwnRelay},
        {"the metrics port", Target::MetricsPort},    {"the SIP server's signalling port", Target::SipServer},
        {"a stranger's port", Target::Stranger},
    };
    int call = 0;
    for (const std::string &listenIp : listenIps) {
        SCOPED_TRACE("Listen IP \"" + listenIp + "\"");
        ASSERT_TRUE(Start(listenIp));
        const auto other = Invite("other-" + listenIp);
        const CSessionMedia *otherRelay = engine->mediaList->FindMedia({"other-" + listenIp, "alice"});
        ASSERT_NE(otherRelay, nullptr);
        const int userSocket = other.fromPort;
        for (const std::string &address : addresses) {
            for (const Row &row : rows) {
                if (row.target == Target::SipServer && address != "127.0.0.1")
                    continue; // the stand-in server listens on loopback alone
                SCOPED_TRACE(std::string(row.name) + " at " + address);
                const std::string callID = "row-" + std::to_string(++call);
                const auto invite = Invite(callID);
                const CSessionMedia *relay = engine->mediaList->FindMedia({callID, "alice"});
                ASSERT_NE(relay, nullptr);
                int port = 0;
                switch (row.target) {
                case Target::ListenPort:
                    port = listenPort;
                    break;
                case Target::UserSocket:
                    port = userSocket;
                    break;
                case Target::OtherRelay:
                    port = otherRelay->relayPort;
                    break;
                case Target::OwnRelay:
                    port = relay->relayPort;
                    break;
                case Target::MetricsPort:
                    port = metricsPort;
                    break;
                case Target::SipServer:
                    port = server.Port();
                    break;
                case Target::Stranger:
                    port = stranger.Port();
                    break;
                }
                Answer(invite, address, port);
                // Loopback is a destination only when the server itself is
                // reached there; a stranger elsewhere on the host is as
                // anyone elsewhere.
                const bool expected =
                    row.target == Target::Stranger && (address != "127.0.0.1" || listenIp == "127.0.0.1");
                EXPECT_EQ(RelaySends(relay->relayPort), expected);
            }
        }
    }
}

// The user's own SDP is no way round: a user leg at a per-user socket of the
// server gets nothing of what the far side sends.
TEST_F(RelayDestinations, UserLegAtASocketOfTheServerGetsNothing)
{
    ASSERT_TRUE(Start("127.0.0.1"));
    CTestUdpSocket farMedia;
    const auto first = Invite("first");
    const int userSocket = first.fromPort;
    ASSERT_TRUE(alice->Send(
        WithBody(alice->MakeRequest("INVITE", "alice", "bob", "second", 1), AudioSdp("127.0.0.1", userSocket))));
    const auto invite = server.Receive();
    ASSERT_TRUE(invite.has_value());
    Answer(*invite, "127.0.0.1", farMedia.Port());
    const CSessionMedia *relay = engine->mediaList->FindMedia({"second", "alice"});
    ASSERT_NE(relay, nullptr);

    const uint64_t refused = engine->counters.Dropped(DropReason::ForbiddenDestination);
    ASSERT_TRUE(farMedia.SendRaw(relay->relayPort, std::string(172, '\x80')));
    EXPECT_TRUE(CTestLoop::PumpUntil(
        [&] { return engine->counters.Dropped(DropReason::ForbiddenDestination) == refused + 1; }));
    EXPECT_FALSE(server.Receive(200ms).has_value()) << "nothing reached the SIP server through alice's socket";
}
