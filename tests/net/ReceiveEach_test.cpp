// Batched reads of one socket: every datagram handed in arrival order, whole
// and NUL-terminated, the empty and oversized ones reported where they stood;
// the count bound; what a Stop leaves is handed at the socket's next call; a
// visit that reads again (the same socket or another) keeps the order and
// the bytes it holds; a socket closed or destroyed during a visit.
#include "mock/TestLoop.h"
#include "mock/TestUdpSocket.h"
#include "net/Dispatcher.h"
#include "net/UdpSocket.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const uint32_t kLoopback = CTestUdpSocket::LoopbackIp();

struct Seen {
    std::string bytes; // "<skipped>" for kSkipped
    int port = 0;
};

constexpr const char *kSkippedMark = "<skipped>";

class ReceiveEachTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(socket->Open(kLoopback, 0, 1 << 22, [this] { OnReadable(); }));
        ASSERT_TRUE(other.Open(kLoopback, 0, 0, [] {}));
    }

    // What the dispatcher runs; the tests read by hand unless they set this.
    void OnReadable()
    {
        if (onReadable)
            onReadable();
    }

    CUdpSocket::Next Record(const CDatagram &datagram)
    {
        if (datagram.length == CUdpSocket::kSkipped) {
            EXPECT_EQ(datagram.data, nullptr);
            seen.push_back({kSkippedMark, 0});
            return CUdpSocket::Next::More;
        }
        EXPECT_EQ(datagram.data[datagram.length], '\0');
        EXPECT_EQ(datagram.ip, kLoopback);
        seen.push_back({std::string(datagram.data, static_cast<size_t>(datagram.length)), datagram.port});
        return CUdpSocket::Next::More;
    }

    int ReadAll(int maxDatagram, int maxCount = 1000)
    {
        return socket->ReceiveEach(maxDatagram, maxCount, [this](const CDatagram &d) { return Record(d); });
    }

    std::vector<std::string> SeenBytes() const
    {
        std::vector<std::string> bytes;
        for (const Seen &s : seen)
            bytes.push_back(s.bytes);
        return bytes;
    }

    std::unique_ptr<CUdpSocket> socket = std::make_unique<CUdpSocket>();
    CUdpSocket other;
    CTestUdpSocket peer;
    std::vector<Seen> seen;
    std::function<void()> onReadable;
};

TEST_F(ReceiveEachTest, EveryDatagramInOrderWithTheRejectedOnesWhereTheyStood)
{
    struct Bound {
        const char *name;
        int maxDatagram;
    };
    // The per-user socket's, the listening socket's and the relay's bounds.
    for (const Bound bound : {Bound{"7999", 7999}, Bound{"63999", 63999}, Bound{"64000", 64000}}) {
        SCOPED_TRACE(bound.name);
        seen.clear();
        const std::vector<std::string> sent = {"one",
                                               "",
                                               std::string(static_cast<size_t>(bound.maxDatagram), 'm'),
                                               std::string(static_cast<size_t>(bound.maxDatagram) + 1, 'o'),
                                               std::string("a\0b", 3),
                                               "last"};
        // More than one batch's worth, so that reads span several fills.
        std::vector<std::string> expected;
        for (int round = 0; round < 7; ++round) {
            for (const std::string &bytes : sent) {
                ASSERT_TRUE(peer.SendRaw(socket->LocalPort(), bytes));
                expected.push_back(bytes.empty() || bytes.size() > static_cast<size_t>(bound.maxDatagram)
                                       ? std::string(kSkippedMark)
                                       : bytes);
            }
        }
        EXPECT_EQ(ReadAll(bound.maxDatagram), static_cast<int>(expected.size()));
        EXPECT_EQ(SeenBytes(), expected);
        for (const Seen &s : seen)
            if (s.bytes != kSkippedMark) {
                EXPECT_EQ(s.port, peer.Port());
            }
        EXPECT_EQ(ReadAll(bound.maxDatagram), 0) << "nothing left";
    }
}

TEST_F(ReceiveEachTest, AtMostMaxCountAndTheRestAtTheNextCall)
{
    std::vector<std::string> sent;
    for (int i = 0; i < 100; ++i) {
        sent.push_back(std::to_string(i));
        ASSERT_TRUE(peer.SendRaw(socket->LocalPort(), sent.back()));
    }
    EXPECT_EQ(ReadAll(100, 40), 40);
    EXPECT_EQ(ReadAll(100, 1), 1);
    EXPECT_EQ(ReadAll(100, 1000), 59);
    EXPECT_EQ(SeenBytes(), sent);
}

// One recvmmsg reads up to a batch whichever socket read last and however
// many it took: 70 waiting datagrams cost three reads (the third comes back
// short, so nothing is asked again), not one read each.
TEST_F(ReceiveEachTest, ReadsComeInBatchesWhateverTheSocketBeforeTook)
{
    // A batch read of another socket that found one datagram.
    ASSERT_TRUE(peer.SendRaw(other.LocalPort(), "alone"));
    EXPECT_EQ(other.ReceiveEach(100, 100, [](const CDatagram &) { return CUdpSocket::Next::More; }), 1);

    std::vector<std::string> sent;
    for (int i = 0; i < 2 * CUdpSocket::kBatchSlots + 6; ++i) {
        sent.push_back("d" + std::to_string(i));
        ASSERT_TRUE(peer.SendRaw(socket->LocalPort(), sent.back()));
    }
    const uint64_t calls = CUdpSocket::ReceiveCalls();
    const uint64_t datagrams = CUdpSocket::DatagramsReceived();
    EXPECT_EQ(ReadAll(100), 2 * CUdpSocket::kBatchSlots + 6);
    EXPECT_EQ(SeenBytes(), sent);
    EXPECT_EQ(CUdpSocket::ReceiveCalls() - calls, 3u);
    EXPECT_EQ(CUdpSocket::DatagramsReceived() - datagrams, static_cast<uint64_t>(sent.size()));
}

// A socket that mostly finds one datagram reads one per call (what else
// waits brings the next readiness), tries a batch every kProbeEvery calls,
// reads in batches while they bring several and goes back to single reads
// when one brings one; nothing is lost or reordered on the way.
TEST_F(ReceiveEachTest, BatchesOnlyWhileSeveralWait)
{
    socket->SetBatchReads(CUdpSocket::BatchReads::WhenQueued);
    std::vector<std::string> sent;
    int next = 0;
    const auto send = [&](int count) {
        for (int i = 0; i < count; ++i) {
            sent.push_back("q" + std::to_string(next++));
            ASSERT_TRUE(peer.SendRaw(socket->LocalPort(), sent.back()));
        }
    };
    send(2);
    for (int call = 1; call < CUdpSocket::kProbeEvery; ++call) {
        send(1);
        EXPECT_EQ(ReadAll(100, 32), 1) << "call " << call;
    }
    EXPECT_EQ(ReadAll(100, 32), 2) << "the probe reads what waits";
    send(5);
    EXPECT_EQ(ReadAll(100, 32), 5) << "batches while they bring several";
    send(1);
    EXPECT_EQ(ReadAll(100, 32), 1);
    send(2);
    EXPECT_EQ(ReadAll(100, 32), 1) << "one at a time again";
    EXPECT_EQ(ReadAll(100, 32), 1);
    EXPECT_EQ(SeenBytes(), sent);
}

// Datagrams read with the one that said Stop wait with the socket; the
// dispatcher runs it again although the kernel holds nothing more for it.
TEST_F(ReceiveEachTest, WhatAStopLeavesComesAtTheSocketsNextCallInOrder)
{
    for (const char *bytes : {"a", "stop", "b", "c"})
        ASSERT_TRUE(peer.SendRaw(socket->LocalPort(), bytes));
    const auto stopAtStop = [this](const CDatagram &d) {
        Record(d);
        return seen.back().bytes == "stop" ? CUdpSocket::Next::Stop : CUdpSocket::Next::More;
    };
    EXPECT_EQ(socket->ReceiveEach(100, 100, stopAtStop), 2);
    EXPECT_EQ(SeenBytes(), (std::vector<std::string>{"a", "stop"}));

    // Meanwhile another socket reads, one at a time.
    ASSERT_TRUE(peer.SendRaw(other.LocalPort(), "elsewhere"));
    std::string elsewhere;
    other.ReceiveEach(100, 100, [&](const CDatagram &d) {
        elsewhere.assign(d.data, static_cast<size_t>(d.length));
        return CUdpSocket::Next::More;
    });
    EXPECT_EQ(elsewhere, "elsewhere");

    ASSERT_TRUE(peer.SendRaw(socket->LocalPort(), "d"));
    onReadable = [&] { socket->ReceiveEach(100, 100, stopAtStop); };
    EXPECT_TRUE(CTestLoop::PumpUntil([&] { return seen.size() == 5; }));
    EXPECT_EQ(SeenBytes(), (std::vector<std::string>{"a", "stop", "b", "c", "d"}));
}

// A visit may read sockets itself (it may close one, which drains as it
// closes): a read of the same socket takes the next datagrams, and the
// datagram the outer visit holds is not overwritten.
TEST_F(ReceiveEachTest, ANestedReadKeepsTheOrderAndTheHeldBytes)
{
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(peer.SendRaw(socket->LocalPort(), "s" + std::to_string(i)));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(peer.SendRaw(other.LocalPort(), "o" + std::to_string(i)));
    std::vector<std::string> order;
    bool nested = false;
    socket->ReceiveEach(100, 100, [&](const CDatagram &outer) {
        const std::string held(outer.data, static_cast<size_t>(outer.length));
        order.push_back(held);
        if (!nested) {
            nested = true;
            socket->ReceiveEach(100, 2, [&](const CDatagram &d) {
                order.push_back(std::string(d.data, static_cast<size_t>(d.length)));
                return CUdpSocket::Next::More;
            });
            other.ReceiveEach(100, 100, [&](const CDatagram &d) {
                order.push_back(std::string(d.data, static_cast<size_t>(d.length)));
                return CUdpSocket::Next::More;
            });
            EXPECT_EQ(std::string(outer.data, static_cast<size_t>(outer.length)), held);
        }
        return CUdpSocket::Next::More;
    });
    EXPECT_EQ(order, (std::vector<std::string>{"s0", "s1", "s2", "o0", "o1", "o2", "s3", "s4", "s5"}));
}

TEST_F(ReceiveEachTest, ASocketClosedOrDestroyedDuringAVisitIsLeftAtOnce)
{
    for (const char *bytes : {"a", "b", "c"})
        ASSERT_TRUE(peer.SendRaw(socket->LocalPort(), bytes));
    int visits = 0;
    EXPECT_EQ(socket->ReceiveEach(100, 100,
                                  [&](const CDatagram &) {
                                      ++visits;
                                      socket->Close();
                                      return CUdpSocket::Next::More;
                                  }),
              1);
    EXPECT_EQ(visits, 1);

    ASSERT_TRUE(socket->Open(kLoopback, 0, 0, [] {}));
    for (const char *bytes : {"a", "b", "c"})
        ASSERT_TRUE(peer.SendRaw(socket->LocalPort(), bytes));
    CUdpSocket *raw = socket.get();
    EXPECT_EQ(raw->ReceiveEach(100, 100,
                               [&](const CDatagram &) {
                                   socket.reset();
                                   return CUdpSocket::Next::More;
                               }),
              1);

    // The batch area is free again for the next socket.
    ASSERT_TRUE(peer.SendRaw(other.LocalPort(), "next"));
    ASSERT_TRUE(peer.SendRaw(other.LocalPort(), "and next"));
    std::vector<std::string> got;
    other.ReceiveEach(100, 100, [&](const CDatagram &d) {
        got.emplace_back(d.data, static_cast<size_t>(d.length));
        return CUdpSocket::Next::More;
    });
    EXPECT_EQ(got, (std::vector<std::string>{"next", "and next"}));
}

} // namespace
