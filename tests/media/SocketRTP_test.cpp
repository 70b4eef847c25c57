// The relay socket on loopback: port choice, opening failures, counted reads
// and sends.
#include "media/SocketRTP.h"

#include "crypt/Random.h"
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

TEST(SocketRTP, RandomPortsAreEvenAndInRange)
{
    ProcessRandom::Seed(1);
    std::set<int> seen;
    for (int i = 0; i < 5000; ++i) {
        const int port = CSocketRTP::GetRandomPort();
        ASSERT_EQ(port % 2, 0) << port;
        ASSERT_GE(port, 1024);
        ASSERT_LE(port, 65532);
        seen.insert(port);
    }
    EXPECT_GT(seen.size(), 4000u) << "ports should spread over the range";
}

TEST(SocketRTP, OpensAnEvenPortThatReceivesOnLoopback)
{
    std::vector<std::unique_ptr<RecordingSocket>> sockets;
    std::set<int> ports;
    for (int i = 0; i < 10; ++i) {
        auto socket = std::make_unique<RecordingSocket>();
        ASSERT_EQ(socket->OpenSocket(), 1);
        EXPECT_TRUE(socket->IsOpen());
        EXPECT_EQ(socket->relayPort % 2, 0);
        EXPECT_GE(socket->relayPort, 1024);
        EXPECT_LE(socket->relayPort, 65532);
        ports.insert(socket->relayPort);
        sockets.push_back(std::move(socket));
    }
    EXPECT_EQ(ports.size(), sockets.size());

    // Bound to every interface: the loopback address reaches it.
    CTestUdpSocket peer;
    ASSERT_TRUE(peer.SendRaw(sockets.back()->relayPort, "hello"));
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return !sockets.back()->got.empty(); }));
    EXPECT_EQ(sockets.back()->got[0].bytes, "hello");
    EXPECT_EQ(sockets.back()->got[0].ip, kLoopback);
    EXPECT_EQ(sockets.back()->got[0].port, peer.Port());
    EXPECT_TRUE(sockets.back()->got[0].terminated);
}

TEST(SocketRTP, BusyPortIsReplacedByTheNextDraw)
{
    constexpr uint32_t kSeed = 4242;
    constexpr int kLookAhead = 20;
    ProcessRandom::Seed(kSeed);
    std::vector<int> draws;
    for (int i = 0; i < kLookAhead; ++i)
        draws.push_back(CSocketRTP::GetRandomPort());

    // The first draw is held (by us, or already by another program); the
    // relay must land on the first later draw that is free. Other test
    // programs may hold some of the draws too, so free is checked, not assumed.
    CSocketRTP occupant;
    occupant.OpenSocketOnPort(draws[0]);
    ASSERT_FALSE(CTestLoop::IsUdpPortFree(draws[0]));
    int expected = 0;
    for (int i = 1; i < kLookAhead && expected == 0; ++i) {
        if (CTestLoop::IsUdpPortFree(draws[static_cast<size_t>(i)]))
            expected = draws[static_cast<size_t>(i)];
    }
    ASSERT_NE(expected, 0);

    ProcessRandom::Seed(kSeed);
    CSocketRTP relay;
    ASSERT_EQ(relay.OpenSocket(), 1);
    EXPECT_EQ(relay.relayPort, expected);
}

TEST(SocketRTP, AllTriesFailingLeavesNoPort)
{
    // Occupy every port the generator will offer for the 200 tries.
    constexpr uint32_t kSeed = 777;
    ProcessRandom::Seed(kSeed);
    std::vector<std::unique_ptr<CSocketRTP>> occupants;
    for (int i = 0; i < CSocketRTP::kTries; ++i) {
        auto occupant = std::make_unique<CSocketRTP>();
        // A port another program holds already fails the relay just as well.
        occupant->OpenSocketOnPort(CSocketRTP::GetRandomPort());
        occupants.push_back(std::move(occupant));
    }

    ProcessRandom::Seed(kSeed);
    CSocketRTP relay;
    EXPECT_EQ(relay.OpenSocket(), 0);
    EXPECT_FALSE(relay.IsOpen());
    EXPECT_EQ(relay.relayPort, 0);

    // The 201st draw is free again.
    EXPECT_EQ(relay.OpenSocket(), 1);
}

TEST(SocketRTP, ClosedSocketFreesItsPort)
{
    CSocketRTP relay;
    ASSERT_EQ(relay.OpenSocket(), 1);
    const int port = relay.relayPort;
    EXPECT_FALSE(CTestLoop::IsUdpPortFree(port));
    relay.CloseSocket();
    EXPECT_EQ(relay.relayPort, 0);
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
    RecordingSocket relay;
    Counted counted;
    relay.SetCounters(counted.Handles());
    ASSERT_EQ(relay.OpenSocket(), 1);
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
    CSocketRTP relay;
    Counted counted;
    relay.SetCounters(counted.Handles());
    ASSERT_EQ(relay.OpenSocket(), 1);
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
