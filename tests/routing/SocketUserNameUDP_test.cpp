// Per-user socket: what a datagram of each size becomes, any sender accepted,
// one datagram per readiness, and the drain on close.
#include "routing/SocketUserNameUDP.h"

#include "mock/TestLoop.h"
#include "mock/TestUdpSocket.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// Records what the socket hands on instead of feeding the engine's intake.
class RecordingSocket : public CSocketUserNameUDP {
public:
    struct Received {
        std::string bytes;
        bool nulFollows = false;
        uint32_t ip = 0;
        unsigned port = 0;
    };
    // Close here, while HandOn still records (the base destructor would
    // reach the base's HandOn).
    ~RecordingSocket() override { CloseSocket(); }

    std::vector<Received> got;

protected:
    void HandOn(const char *data, int length, uint32_t ip, unsigned port) override
    {
        got.push_back({std::string(data, static_cast<size_t>(length)), data[length] == '\0', ip, port});
    }
};

// Runs the event loop until the socket has handed on count datagrams.
bool WaitFor(const RecordingSocket &socket, size_t count)
{
    return CTestLoop::PumpUntil([&] { return socket.got.size() >= count; });
}

TEST(SocketUserNameUDP, DatagramSizes)
{
    struct Case {
        const char *name;
        size_t size;
        bool handedOn;
    };
    const std::vector<Case> cases = {
        {"empty is ignored", 0, false},
        {"one byte", 1, true},
        {"largest that fits, whole and NUL-terminated", CSocketUserNameUDP::kMaxReceive, true},
        {"one byte too many is lost, not cut", CSocketUserNameUDP::kReceiveBuffer, false},
        {"far too long is lost", 20000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSocket socket;
        ASSERT_TRUE(socket.OpenSocket(0));
        CTestUdpSocket server;
        // Non-zero, not NUL, and not all the same, so a cut or shifted copy shows.
        std::string payload(c.size, 'x');
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>('a' + i % 26);
        ASSERT_TRUE(server.SendRaw(socket.LocalPort(), payload));
        // A datagram that follows proves the first one has been dealt with.
        ASSERT_TRUE(server.SendRaw(socket.LocalPort(), "after"));
        ASSERT_TRUE(WaitFor(socket, c.handedOn ? 2 : 1));
        ASSERT_EQ(socket.got.size(), c.handedOn ? 2u : 1u);
        if (c.handedOn) {
            EXPECT_EQ(socket.got[0].bytes.size(), payload.size());
            EXPECT_TRUE(socket.got[0].bytes == payload);
            EXPECT_TRUE(socket.got[0].nulFollows);
        }
        EXPECT_EQ(socket.got.back().bytes, "after");
    }
}

TEST(SocketUserNameUDP, AnySenderIsHandedOnWithItsAddress)
{
    RecordingSocket socket;
    ASSERT_TRUE(socket.OpenSocket(0));
    CTestUdpSocket server, stranger;
    ASSERT_TRUE(server.SendRaw(socket.LocalPort(), "from the server"));
    ASSERT_TRUE(stranger.SendRaw(socket.LocalPort(), "from anyone"));
    ASSERT_TRUE(WaitFor(socket, 2));
    EXPECT_EQ(socket.got[0].bytes, "from the server");
    EXPECT_EQ(socket.got[0].port, static_cast<unsigned>(server.Port()));
    EXPECT_EQ(socket.got[0].ip, CTestUdpSocket::LoopbackIp());
    EXPECT_EQ(socket.got[1].bytes, "from anyone");
    EXPECT_EQ(socket.got[1].port, static_cast<unsigned>(stranger.Port()));
}

TEST(SocketUserNameUDP, OneDatagramPerReadinessAndTheRestOnClose)
{
    RecordingSocket socket;
    ASSERT_TRUE(socket.OpenSocket(0));
    CTestUdpSocket server;
    for (const char *text : {"one", "two", "three"})
        ASSERT_TRUE(server.SendRaw(socket.LocalPort(), text));
    // Loopback delivery is done once the send returns: all three are queued.
    socket.OnReceive();
    ASSERT_EQ(socket.got.size(), 1u);
    EXPECT_EQ(socket.got[0].bytes, "one");

    // What waits when the socket closes still goes the usual way, in order.
    EXPECT_EQ(socket.CloseSocket(), 0);
    ASSERT_EQ(socket.got.size(), 3u);
    EXPECT_EQ(socket.got[1].bytes, "two");
    EXPECT_EQ(socket.got[2].bytes, "three");
    EXPECT_EQ(socket.LocalPort(), 0);
    EXPECT_EQ(socket.CloseSocket(), 0);
}

TEST(SocketUserNameUDP, ClosedOrUnopenedSocketIsHarmless)
{
    RecordingSocket socket;
    EXPECT_EQ(socket.CloseSocket(), 0);
    socket.SendTo("x", 1, CTestUdpSocket::LoopbackIp(), 9);
    socket.OnReceive();
    std::array<char, 16> buffer{};
    uint32_t ip = 7;
    unsigned port = 7;
    EXPECT_EQ(socket.ReceiveFrom(buffer.data(), static_cast<int>(buffer.size()), ip, port), -1);
    EXPECT_EQ(ip, 7u);
    EXPECT_EQ(port, 7u);
    EXPECT_TRUE(socket.got.empty());
}

TEST(SocketUserNameUDP, PortInUseFailsAndLeavesItClosed)
{
    RecordingSocket first;
    ASSERT_TRUE(first.OpenSocket(0));
    RecordingSocket second;
    EXPECT_FALSE(second.OpenSocket(static_cast<unsigned>(first.LocalPort())));
    EXPECT_EQ(second.LocalPort(), 0);
}

TEST(SocketUserNameUDP, SendToReachesThePeerFromItsOwnPort)
{
    RecordingSocket socket;
    ASSERT_TRUE(socket.OpenSocket(0));
    CTestUdpSocket server;
    socket.SendTo("REGISTER", 8, CTestUdpSocket::LoopbackIp(), static_cast<unsigned>(server.Port()));
    auto got = server.ReceiveRaw();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "REGISTER");
    EXPECT_EQ(got->fromPort, socket.LocalPort());

    // Address 0 is an unresolved server: the datagram must be lost, not
    // delivered to whatever listens on that port of this host.
    socket.SendTo("LEAKED", 6, 0, static_cast<unsigned>(server.Port()));
    EXPECT_FALSE(server.ReceiveRaw(std::chrono::milliseconds(200)));
}

} // namespace
