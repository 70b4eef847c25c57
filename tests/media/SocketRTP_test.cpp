// The relay socket on loopback: ports of a range, opening failures, counted
// reads and sends.
#include "media/SocketRTP.h"

#include "media/RelayPorts.h"
#include "mock/DescriptorCeiling.h"
#include "mock/TestLoop.h"
#include "mock/TestUdpSocket.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <vector>

namespace {

const uint32_t kLoopback = CTestUdpSocket::LoopbackIp();

// Counters a relay is handed, as the engine hands it its own.
struct Counted {
    int32_t sent = 0;
    int32_t received = 0;
    CTrafficCounters traffic;
    CRelayCounters Handles() { return {&sent, &received, &traffic}; }
};

// A relay socket that remembers what it was handed.
class RecordingSocket : public CSocketRTP {
public:
    struct Datagram {
        std::string bytes;
        uint32_t ip;
        int port;
        bool terminated;
    };
    void OnReceiveData(const char *data, int length, uint32_t ip, int port) override
    {
        got.push_back({std::string(data, static_cast<size_t>(length)), ip, port, data[length] == '\0'});
    }
    std::vector<Datagram> got;
};

} // namespace

TEST(SocketRTP, OpensDistinctEvenPortsThatReceiveOnLoopback)
{
    CRelayPorts ports;
    std::vector<std::unique_ptr<RecordingSocket>> sockets;
    std::set<int> seen;
    for (int i = 0; i < 10; ++i) {
        auto socket = std::make_unique<RecordingSocket>();
        ASSERT_EQ(socket->OpenSocket(ports), CSocketRTP::OpenResult::Opened);
        EXPECT_TRUE(socket->IsOpen());
        EXPECT_EQ(socket->relayPort % 2, 0);
        EXPECT_GE(socket->relayPort, CRelayPorts::kDefaultMin);
        EXPECT_LE(socket->relayPort, CRelayPorts::kDefaultMax);
        EXPECT_TRUE(ports.IsHeld(socket->relayPort));
        seen.insert(socket->relayPort);
        sockets.push_back(std::move(socket));
    }
    EXPECT_EQ(seen.size(), sockets.size());
    EXPECT_EQ(ports.HeldCount(), 10);

    // Bound to every interface: the loopback address reaches it.
    CTestUdpSocket peer;
    ASSERT_TRUE(peer.SendRaw(sockets.back()->relayPort, "hello"));
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return !sockets.back()->got.empty(); }));
    EXPECT_EQ(sockets.back()->got[0].bytes, "hello");
    EXPECT_EQ(sockets.back()->got[0].ip, kLoopback);
    EXPECT_EQ(sockets.back()->got[0].port, peer.Port());
    EXPECT_TRUE(sockets.back()->got[0].terminated);
}

// A small range of four even ports, one of them taken by another program:
// the relays get the three others, never one port twice; the fourth relay
// gives up, counted, and a closed relay's port is the next one given out.
TEST(SocketRTP, TakenPortsAreSkippedAndOnlyAFullRangeFails)
{
    constexpr int kEvenPorts = 4;
    const int base = CTestLoop::FreeUdpPortRange(2 * kEvenPorts);
    ASSERT_NE(base, 0);
    CRelayPorts ports;
    ASSERT_TRUE(ports.SetRange(base, base + 2 * kEvenPorts - 1));
    CSocketRTP foreign; // another program's socket, as far as the range knows
    ASSERT_EQ(foreign.OpenSocketOnPort(base + 2), 1);

    Counted counted;
    std::vector<std::unique_ptr<CSocketRTP>> relays;
    std::set<int> given;
    for (int i = 0; i < kEvenPorts - 1; ++i) {
        relays.push_back(std::make_unique<CSocketRTP>());
        relays.back()->SetCounters(counted.Handles());
        ASSERT_EQ(relays.back()->OpenSocket(ports), CSocketRTP::OpenResult::Opened) << i;
        given.insert(relays.back()->relayPort);
    }
    EXPECT_EQ(given, (std::set<int>{base, base + 4, base + 6}));

    CSocketRTP last;
    last.SetCounters(counted.Handles());
    EXPECT_EQ(last.OpenSocket(ports), CSocketRTP::OpenResult::NoFreePort);
    EXPECT_FALSE(last.IsOpen());
    EXPECT_EQ(last.relayPort, 0);
    EXPECT_EQ(counted.traffic.relayPortFailures, 1u);
    EXPECT_EQ(counted.traffic.descriptorFailures, 0u);

    const int freed = relays[1]->relayPort;
    relays[1]->CloseSocket();
    EXPECT_FALSE(ports.IsHeld(freed));
    EXPECT_EQ(last.OpenSocket(ports), CSocketRTP::OpenResult::Opened);
    EXPECT_EQ(last.relayPort, freed);
    EXPECT_EQ(counted.traffic.relayPortFailures, 1u);
}

// Out of descriptors, a relay stops at its first try instead of walking the
// whole range, says why, and opens again once descriptors come free.
TEST(SocketRTP, NoDescriptorFailsAtOnceAndRecovers)
{
    CRelayPorts ports;
    Counted counted;
    CSocketRTP relay;
    relay.SetCounters(counted.Handles());
    // Once with descriptors: the sanitizers' first look at a class (made on
    // its first call) needs one of its own.
    ASSERT_EQ(relay.OpenSocket(ports), CSocketRTP::OpenResult::Opened);
    relay.CloseSocket();
    CDescriptorCeiling ceiling;
    ASSERT_TRUE(ceiling.IsLowered());
    EXPECT_EQ(relay.OpenSocket(ports), CSocketRTP::OpenResult::NoDescriptor);
    ceiling.Lift();
    EXPECT_FALSE(relay.IsOpen());
    EXPECT_EQ(relay.relayPort, 0);
    EXPECT_EQ(counted.traffic.descriptorFailures, 1u);
    EXPECT_EQ(counted.traffic.relayPortFailures, 0u);
    EXPECT_EQ(ports.HeldCount(), 0);

    EXPECT_EQ(relay.OpenSocket(ports), CSocketRTP::OpenResult::Opened);
}

TEST(SocketRTP, ClosedSocketFreesItsPort)
{
    CRelayPorts ports;
    CSocketRTP relay;
    ASSERT_EQ(relay.OpenSocket(ports), CSocketRTP::OpenResult::Opened);
    const int port = relay.relayPort;
    EXPECT_FALSE(CTestLoop::IsUdpPortFree(port));
    relay.CloseSocket();
    EXPECT_EQ(relay.relayPort, 0);
    EXPECT_FALSE(ports.IsHeld(port));
    EXPECT_TRUE(CTestLoop::IsUdpPortFree(port));
}

// Each datagram is counted by its length and handed on, except an empty one
// and one longer than the receive area, which are dropped uncounted.
TEST(SocketRTP, ReceivedDatagramsAreCountedAndHandedOn)
{
    struct Row {
        const char *name;
        size_t length;
        bool handedOn;
    };
    const std::vector<Row> rows = {
        {"empty", 0, false},      {"one byte", 1, true},      {"RTP", 172, true},
        {"largest", 64000, true}, {"too long", 64001, false},
    };
    CRelayPorts ports;
    RecordingSocket relay;
    Counted counted;
    relay.SetCounters(counted.Handles());
    ASSERT_EQ(relay.OpenSocket(ports), CSocketRTP::OpenResult::Opened);
    CTestUdpSocket peer;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        relay.got.clear();
        counted.received = 0;
        const std::string datagram(row.length, 'x');
        ASSERT_TRUE(peer.SendRaw(relay.relayPort, datagram));
        // A marker datagram behind it shows the first one has been dealt with.
        ASSERT_TRUE(peer.SendRaw(relay.relayPort, "!"));
        ASSERT_TRUE(CTestLoop::PumpUntil([&] { return !relay.got.empty() && relay.got.back().bytes == "!"; }));
        const size_t expectedCount = row.handedOn ? 2 : 1;
        ASSERT_EQ(relay.got.size(), expectedCount);
        if (row.handedOn) {
            EXPECT_EQ(relay.got[0].bytes, datagram);
        }
        EXPECT_EQ(counted.received, static_cast<int32_t>((row.handedOn ? row.length : 0) + 1));
    }
}

TEST(SocketRTP, SendsAreCountedWhetherOrNotTheyGoOut)
{
    CRelayPorts ports;
    CSocketRTP relay;
    Counted counted;
    relay.SetCounters(counted.Handles());
    ASSERT_EQ(relay.OpenSocket(ports), CSocketRTP::OpenResult::Opened);
    CTestUdpSocket peer;

    relay.SendTo("abcdef", 6, kLoopback, peer.Port());
    EXPECT_EQ(counted.sent, 6);
    const auto got = peer.ReceiveRaw();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, "abcdef");
    EXPECT_EQ(got->fromPort, relay.relayPort) << "the far side sees the relay port as the source";

    relay.SendTo("abc", 3, kLoopback, 0); // refused by the kernel
    EXPECT_EQ(counted.sent, 9);
    relay.CloseSocket();
    relay.SendTo("ab", 2, kLoopback, peer.Port());
    EXPECT_EQ(counted.sent, 11);
    EXPECT_EQ(counted.traffic.mediaPacketsSent, 3u);
    EXPECT_EQ(counted.traffic.mediaBytesSent, 11u);
}

// The counters are only sampled while the engine runs; relays keep counting
// after a stop, so the counts must wrap like the 32-bit figures they are.
TEST(SocketRTP, CountersWrapInsteadOfOverflowing)
{
    CSocketRTP relay;
    Counted counted;
    relay.SetCounters(counted.Handles());
    counted.sent = INT32_MAX;
    relay.SendTo("0123456789", 10, kLoopback, 9);
    EXPECT_EQ(counted.sent, INT32_MIN + 9);
}
