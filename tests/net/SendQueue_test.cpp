// The send queue with each of its methods on loopback: at once outside a
// turn, held to the end of a turn inside one, order per socket, datagrams
// written in the reserved room, early flushes when it is full, and what it
// refuses. Then the dispatcher's turns and a socket's close.
#include "mock/TestLoop.h"
#include "mock/TestUdpSocket.h"
#include "net/Dispatcher.h"
#include "net/SendQueue.h"
#include "net/UdpSocket.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const uint32_t kLoopback = CTestUdpSocket::LoopbackIp();

// A sending descriptor of the test's own.
class SendingSocket {
public:
    SendingSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    ~SendingSocket() { close(fd_); }
    SendingSocket(const SendingSocket &) = delete;
    SendingSocket &operator=(const SendingSocket &) = delete;
    int Fd() const { return fd_; }

private:
    int fd_;
};

std::vector<std::string> TakeAll(const CTestUdpSocket &receiver)
{
    std::vector<std::string> got;
    while (auto datagram = receiver.TryReceiveRaw())
        got.push_back(datagram->bytes);
    return got;
}

class SendQueueByMethod : public ::testing::TestWithParam<CSendQueue::Method> {
protected:
    void Send(const SendingSocket &from, const std::string &bytes, const CTestUdpSocket &to)
    {
        queue.Send(from.Fd(), bytes.data(), static_cast<int>(bytes.size()), kLoopback, to.Port());
    }

    CSendQueue queue{GetParam()};
    SendingSocket first;
    SendingSocket second;
    CTestUdpSocket receiverA;
    CTestUdpSocket receiverB;
};

TEST_P(SendQueueByMethod, OutsideATurnEachDatagramLeavesAtOnce)
{
    Send(first, "now", receiverA);
    EXPECT_EQ(queue.Queued(), 0);
    EXPECT_EQ(TakeAll(receiverA), std::vector<std::string>{"now"});
}

TEST_P(SendQueueByMethod, InsideATurnDatagramsLeaveAtItsEndInOrderPerSocket)
{
    const bool holds = queue.GetMethod() != CSendQueue::Method::SendTo;
    queue.BeginTurn();
    const std::vector<std::string> toA = {"a1", "a2", "a3", "a4"};
    const std::vector<std::string> toB = {"b1", "b2", "b3"};
    // Interleaved over two sockets and two receivers.
    for (size_t i = 0; i < toA.size(); ++i) {
        Send(first, toA[i], receiverA);
        if (i < toB.size())
            Send(second, toB[i], receiverB);
    }
    EXPECT_EQ(queue.Queued(), holds ? 7 : 0);
    if (holds) {
        EXPECT_TRUE(TakeAll(receiverA).empty()) << "held until the turn ends";
    }
    const uint64_t callsBefore = queue.SendCalls();
    queue.EndTurn();
    EXPECT_EQ(queue.Queued(), 0);
    if (queue.GetMethod() == CSendQueue::Method::IoUring) {
        EXPECT_EQ(queue.SendCalls() - callsBefore, 1u) << "one submission for every socket";
    }
    if (holds) {
        EXPECT_EQ(TakeAll(receiverA), toA);
        EXPECT_EQ(TakeAll(receiverB), toB);
    }
    EXPECT_EQ(queue.DatagramsSent(), 7u);
}

TEST_P(SendQueueByMethod, NestedTurnsFlushAtEveryEnd)
{
    queue.BeginTurn();
    Send(first, "outer", receiverA);
    queue.BeginTurn();
    Send(first, "inner", receiverA);
    queue.EndTurn();
    EXPECT_EQ(TakeAll(receiverA), (std::vector<std::string>{"outer", "inner"}));
    EXPECT_TRUE(queue.InTurn());
    Send(first, "after", receiverA);
    queue.EndTurn();
    EXPECT_FALSE(queue.InTurn());
    EXPECT_EQ(TakeAll(receiverA), std::vector<std::string>{"after"});
}

TEST_P(SendQueueByMethod, ADatagramWrittenInTheReservedRoomIsSentAsWritten)
{
    queue.BeginTurn();
    for (const std::string text : {"first written in place", "second", "third written in place"}) {
        char *room = queue.Reserve(64000);
        ASSERT_NE(room, nullptr);
        std::memcpy(room, text.data(), text.size());
        queue.Send(first.Fd(), room, static_cast<int>(text.size()), kLoopback, receiverA.Port());
    }
    // A reservation left unused, then a copied datagram.
    queue.Reserve(100);
    Send(first, "copied", receiverA);
    queue.EndTurn();
    EXPECT_EQ(TakeAll(receiverA),
              (std::vector<std::string>{"first written in place", "second", "third written in place", "copied"}));
}

TEST_P(SendQueueByMethod, AFullQueueFlushesEarlyAndKeepsTheOrder)
{
    const bool holds = queue.GetMethod() != CSendQueue::Method::SendTo;
    queue.BeginTurn();
    const int count = CSendQueue::kMaxQueued + 10;
    for (int i = 0; i < count; ++i)
        Send(first, std::to_string(i), receiverA);
    EXPECT_EQ(queue.Queued(), holds ? 10 : 0);
    queue.EndTurn();
    const std::vector<std::string> got = TakeAll(receiverA);
    ASSERT_EQ(got.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(got[static_cast<size_t>(i)], std::to_string(i));
    }

    // Room for bytes runs out before room for datagrams: 60 000-byte ones
    // fill the arena after 17.
    constexpr int kLarge = 60000;
    const std::string large(kLarge, 'x');
    queue.BeginTurn();
    const int fit = CSendQueue::kArenaBytes / kLarge;
    for (int i = 0; i <= fit; ++i)
        Send(first, large, receiverB);
    EXPECT_EQ(queue.Queued(), holds ? 1 : 0);
    queue.EndTurn();
    // The receiver's buffer holds only a few of them; they are whole.
    const std::vector<std::string> largeGot = TakeAll(receiverB);
    ASSERT_FALSE(largeGot.empty());
    for (const std::string &bytes : largeGot) {
        EXPECT_EQ(bytes, large);
    }
}

TEST_P(SendQueueByMethod, WhatCannotBeSentIsNeitherSentNorQueued)
{
    struct Row {
        const char *name;
        int fd;
        int length;
        int port;
    };
    const int port = receiverA.Port();
    const std::vector<Row> rows = {
        {"no descriptor", -1, 4, port},
        {"negative length", first.Fd(), -1, port},
        {"longer than UDP carries", first.Fd(), CSendQueue::kMaxDatagram + 1, port},
        {"port 0", first.Fd(), 4, 0},
        {"port above 65535", first.Fd(), 4, 65536},
    };
    const std::string bytes(CSendQueue::kMaxDatagram + 1, 'y');
    queue.BeginTurn();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        queue.Send(row.fd, bytes.data(), row.length, kLoopback, row.port);
        EXPECT_EQ(queue.Queued(), 0);
    }
    queue.EndTurn();
    EXPECT_TRUE(TakeAll(receiverA).empty());
    // An empty datagram is a datagram.
    queue.Send(first.Fd(), bytes.data(), 0, kLoopback, port);
    EXPECT_EQ(TakeAll(receiverA), std::vector<std::string>{""});
}

// A sender that asks for them hears of every datagram that did not leave:
// refused by the kernel at the flush (loopback's broadcast address without
// SO_BROADCAST), or not sendable at all; those that left are not counted,
// whatever runs of sockets the flush makes of them.
TEST_P(SendQueueByMethod, RefusalsAreCountedWhereTheSenderAsks)
{
    const uint32_t broadcast = htonl(0x7fffffff); // 127.255.255.255
    uint64_t refusedFirst = 0;
    uint64_t refusedSecond = 0;
    const std::string bytes = "capture";
    const auto send = [&](const SendingSocket &from, uint32_t ip, int port, uint64_t *refused) {
        queue.Send(from.Fd(), bytes.data(), static_cast<int>(bytes.size()), ip, port, refused);
    };
    for (const bool inTurn : {true, false}) {
        SCOPED_TRACE(inTurn ? "in a turn" : "at once");
        refusedFirst = refusedSecond = 0;
        if (inTurn)
            queue.BeginTurn();
        send(first, kLoopback, receiverA.Port(), &refusedFirst);
        send(first, broadcast, receiverA.Port(), &refusedFirst);
        send(first, broadcast, receiverA.Port(), &refusedFirst);
        send(first, kLoopback, receiverA.Port(), &refusedFirst);
        send(second, broadcast, receiverB.Port(), &refusedSecond);
        send(second, kLoopback, receiverB.Port(), nullptr);
        send(second, kLoopback, 0, &refusedSecond);
        if (inTurn)
            queue.EndTurn();
        EXPECT_EQ(refusedFirst, 2u);
        EXPECT_EQ(refusedSecond, 2u);
        EXPECT_EQ(TakeAll(receiverA).size(), 2u);
        EXPECT_EQ(TakeAll(receiverB).size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, SendQueueByMethod,
                         ::testing::Values(CSendQueue::Method::IoUring, CSendQueue::Method::SendMmsg,
                                           CSendQueue::Method::SendTo),
                         [](const ::testing::TestParamInfo<CSendQueue::Method> &row) {
                             return std::string(CSendQueue::MethodName(row.param));
                         });

TEST(SendQueueChoice, EveryQueueSaysWhichMethodItUses)
{
    for (const auto method : {CSendQueue::Method::IoUring, CSendQueue::Method::SendMmsg, CSendQueue::Method::SendTo}) {
        const CSendQueue queue(method);
        SCOPED_TRACE(CSendQueue::MethodName(method));
        // io_uring may be refused by the kernel; then it says so.
        EXPECT_EQ(queue.Describe().rfind(CSendQueue::MethodName(queue.GetMethod()), 0), 0u) << queue.Describe();
        if (queue.GetMethod() != method) {
            EXPECT_NE(queue.Describe().find("io_uring"), std::string::npos) << queue.Describe();
        }
    }
}

// Sends made by the handlers of one wakeup leave together after the last
// handler has run; a socket's close lets its queued datagrams out first.
TEST(DispatcherTurn, HandlersSendAtTheEndOfTheWakeupAndACloseFlushesFirst)
{
    CDispatcher &dispatcher = CDispatcher::Instance();
    const bool holds = dispatcher.Sends().GetMethod() != CSendQueue::Method::SendTo;
    CTestUdpSocket peer;
    CUdpSocket socket;
    bool handled = false;
    bool arrivedDuringTheTurn = false;
    ASSERT_TRUE(socket.Open(kLoopback, 0, 0, [&] {
        socket.ReceiveEach(100, 100, [&](const CDatagram &datagram) {
            socket.SendTo(datagram.data, datagram.length, kLoopback, peer.Port());
            return CUdpSocket::Next::More;
        });
        arrivedDuringTheTurn = peer.TryReceiveRaw().has_value();
        handled = true;
    }));
    ASSERT_TRUE(peer.SendRaw(socket.LocalPort(), "ping"));
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return handled; }));
    EXPECT_EQ(arrivedDuringTheTurn, !holds);
    EXPECT_EQ(peer.TryReceiveRaw().value_or(CTestUdpSocket::Datagram{}).bytes, "ping");

    dispatcher.Sends().BeginTurn();
    socket.SendTo("last words", 10, kLoopback, peer.Port());
    const int port = socket.LocalPort();
    socket.Close();
    dispatcher.Sends().EndTurn();
    EXPECT_EQ(peer.TryReceiveRaw().value_or(CTestUdpSocket::Datagram{}).bytes, "last words");
    // Nothing (the ring's table of descriptors included) holds the port.
    EXPECT_TRUE(socket.Open(kLoopback, port, 0, [] {}));
}

// With io_uring every socket of the engine, opened or adopted, is registered
// with the ring while it is open, so a send need not look its descriptor up;
// its datagrams leave as before, and its close releases the registration
// (which would otherwise keep the socket, and its port, alive).
TEST(DispatcherTurn, OpenAndAdoptedSocketsAreRegisteredWithTheRingWhileOpen)
{
    CSendQueue &queue = CDispatcher::Instance().Sends();
    if (queue.GetMethod() != CSendQueue::Method::IoUring)
        GTEST_SKIP() << "no io_uring here: " << queue.Describe();
    CTestUdpSocket peer;
    for (const bool adopted : {false, true}) {
        SCOPED_TRACE(adopted ? "adopted" : "opened");
        CUdpSocket socket;
        if (adopted) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = kLoopback;
            ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local), 0);
            ASSERT_TRUE(socket.Adopt(fd, [] {}));
        } else {
            ASSERT_TRUE(socket.Open(kLoopback, 0, 0, [] {}));
        }
        const int fd = socket.Descriptor();
        EXPECT_TRUE(queue.IsRegistered(fd));

        queue.BeginTurn();
        socket.SendTo("through the table", 17, kLoopback, peer.Port());
        queue.EndTurn();
        EXPECT_EQ(peer.ReceiveRaw().value_or(CTestUdpSocket::Datagram{}).bytes, "through the table");

        const int port = socket.LocalPort();
        socket.Close();
        EXPECT_FALSE(queue.IsRegistered(fd));
        EXPECT_TRUE(CTestLoop::IsUdpPortFree(port)) << "the ring still holds the closed socket";
    }
}

} // namespace
