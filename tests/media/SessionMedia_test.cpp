// The relay step on loopback: a test tunnel user's media socket and a far RTP
// endpoint talk through one relay.
#include "media/SessionMedia.h"

#include "crypt/DataCryptRTP.h"
#include "crypt/TunnelCipher.h"
#include "media/RelayPorts.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"
#include "mock/TestUdpSocket.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>

namespace {

using namespace std::chrono_literals;

const uint32_t kLoopback = CTestUdpSocket::LoopbackIp();

// An RTP packet of the given length: a 12-byte header, then a payload whose
// bytes depend on their position, so a cut or shifted copy is recognised.
std::string RtpPacket(size_t length, uint16_t sequence = 1)
{
    std::string packet(length, '\0');
    const std::array<unsigned char, 12> header = {0x80,
                                                  0x00,
                                                  static_cast<unsigned char>(sequence >> 8),
                                                  static_cast<unsigned char>(sequence),
                                                  0,
                                                  0,
                                                  0,
                                                  160,
                                                  0x12,
                                                  0x34,
                                                  0x56,
                                                  0x78};
    for (size_t i = 0; i < length; ++i)
        packet[i] = static_cast<char>(i < header.size() ? header[i] : (i * 7 + 3) & 0xFF);
    return packet;
}

class RelayStep : public ::testing::Test {
protected:
    void SetUp() override
    {
        relay.SetCounters({&bytesSent, &bytesReceived, &traffic});
        ASSERT_EQ(relay.OpenSocket(ports), CSocketRTP::OpenResult::Opened);
    }

    void LearnUser(const CTestUdpSocket &peer)
    {
        relay.userIp = kLoopback;
        relay.userPort = peer.Port();
    }
    void LearnFar(const CTestUdpSocket &peer)
    {
        relay.remoteIp = kLoopback;
        relay.remotePort = peer.Port();
    }
    // Runs the loop until the relay has received `bytes` in all.
    bool ReceivedInAll(int32_t bytes)
    {
        return CTestLoop::PumpUntil([&] { return bytesReceived >= bytes; });
    }

    int32_t bytesSent = 0;
    int32_t bytesReceived = 0;
    CTrafficCounters traffic;
    CRelayPorts ports; // outlives the relay's port
    CSessionMedia relay;
    CTestUdpSocket user;
    CTestUdpSocket far;
};

} // namespace

// An envelope whose length field claims what it likes, over eight packet
// bytes: zero prefix, magic, field, packet, zero fill, sealed with the
// tunnel key.
std::string EnvelopeWithField(int32_t field)
{
    std::string plain(20, '\0');
    plain += "\x03\x17\x43\x21";
    const auto v = static_cast<uint32_t>(field);
    for (int i = 0; i < 4; ++i)
        plain.push_back(static_cast<char>(v >> (8 * i)));
    plain += RtpPacket(8);
    plain.resize((plain.size() + 7) / 8 * 8, '\0');
    TunnelCipher::Seal(reinterpret_cast<unsigned char *>(plain.data()), static_cast<int>(plain.size()));
    return plain;
}

TEST_F(RelayStep, UserEnvelopeReachesTheFarSidePlainAndWhole)
{
    LearnFar(far);
    for (size_t length : {size_t{172}, size_t{600}, size_t{1}}) {
        SCOPED_TRACE(length);
        const std::string packet = RtpPacket(length);
        ASSERT_TRUE(user.SendRaw(relay.relayPort, CTestTunnelUser::WrapRTP(packet)));
        const auto got = far.ReceiveRaw();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->bytes, packet);
        EXPECT_EQ(got->fromPort, relay.relayPort);
    }
    EXPECT_EQ(relay.userIp, kLoopback);
    EXPECT_EQ(relay.userPort, user.Port());
}

TEST_F(RelayStep, FarPlainReachesTheUserWrappedAndIsCounted)
{
    LearnUser(user);
    const std::string packet = RtpPacket(172);
    ASSERT_TRUE(far.SendRaw(relay.relayPort, packet));
    const auto got = user.ReceiveBytes();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 200u) << "172 bytes + 28 of head, already a multiple of 8";
    EXPECT_EQ(CTestTunnelUser::OpenRTP(*got), packet);
    EXPECT_EQ(relay.remoteIp, kLoopback);
    EXPECT_EQ(relay.remotePort, far.Port());
    EXPECT_EQ(bytesReceived, 172);
    EXPECT_EQ(bytesSent, 200);
}

// The sender of each datagram becomes its leg's address at once (a NAT
// mapping that changed), so the answer goes to the new address.
TEST_F(RelayStep, LegsFollowTheirSendersAddress)
{
    CTestUdpSocket movedUser;
    CTestUdpSocket movedFar;
    LearnUser(user);
    LearnFar(far);

    const std::string toFar = RtpPacket(172, 1);
    ASSERT_TRUE(movedUser.SendRaw(relay.relayPort, CTestTunnelUser::WrapRTP(toFar)));
    EXPECT_EQ(far.ReceiveBytes(), toFar);
    EXPECT_EQ(relay.userPort, movedUser.Port());

    const std::string toUser = RtpPacket(172, 2);
    ASSERT_TRUE(movedFar.SendRaw(relay.relayPort, toUser));
    const auto got = movedUser.ReceiveBytes();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(CTestTunnelUser::OpenRTP(*got), toUser);
    EXPECT_EQ(relay.remotePort, movedFar.Port());

    // And back: the far leg is now the moved endpoint, not the first one.
    const std::string again = RtpPacket(172, 3);
    ASSERT_TRUE(movedUser.SendRaw(relay.relayPort, CTestTunnelUser::WrapRTP(again)));
    EXPECT_EQ(movedFar.ReceiveBytes(), again);
    EXPECT_FALSE(far.ReceiveBytes(100ms).has_value());
    EXPECT_FALSE(user.ReceiveBytes(100ms).has_value());
}

// Nothing is sent towards a leg whose address is not known yet; the sender's
// own leg is still learnt, so the other direction works from then on.
TEST_F(RelayStep, DatagramForAnUnlearntLegIsDropped)
{
    ASSERT_TRUE(user.SendRaw(relay.relayPort, CTestTunnelUser::WrapRTP(RtpPacket(172))));
    ASSERT_TRUE(ReceivedInAll(200));
    EXPECT_EQ(bytesSent, 0);
    EXPECT_EQ(traffic.Dropped(DropReason::UnknownMediaLeg), 1u);
    EXPECT_TRUE(relay.IsUserLearnt());
    EXPECT_FALSE(relay.IsRemoteLearnt());

    const std::string reply = RtpPacket(172, 2);
    ASSERT_TRUE(far.SendRaw(relay.relayPort, reply));
    const auto got = user.ReceiveBytes();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(CTestTunnelUser::OpenRTP(*got), reply);
}

TEST_F(RelayStep, FarDatagramTooLongForTheEnvelopeIsDropped)
{
    LearnUser(user);
    const std::string tooLong(CDataCryptRTP::kMaxPacket + 1, 'a');
    relay.OnReceiveData(tooLong.data(), static_cast<int>(tooLong.size()), kLoopback, far.Port());
    EXPECT_EQ(bytesSent, 0);
    EXPECT_EQ(traffic.Dropped(DropReason::MediaTooLong), 1u);
    EXPECT_FALSE(relay.IsRemoteLearnt()) << "a dropped datagram moves no leg";

    const std::string longest(CDataCryptRTP::kMaxPacket, 'b');
    relay.OnReceiveData(longest.data(), static_cast<int>(longest.size()), kLoopback, far.Port());
    const auto got = user.ReceiveBytes();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), static_cast<size_t>(CDataCryptRTP::kWorkArea));
    EXPECT_EQ(CTestTunnelUser::OpenRTP(*got), longest);
}

TEST_F(RelayStep, AnyDatagramClearsTheIdleMark)
{
    relay.idle = 1;
    ASSERT_TRUE(far.SendRaw(relay.relayPort, "junk"));
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return relay.idle == 0; }));
}

// An envelope whose length field opens to no bytes is still the user's
// datagram: the far side gets it empty, and the user leg moves as for any.
TEST_F(RelayStep, EnvelopeOfNoBytesReachesTheFarSideEmpty)
{
    LearnFar(far);
    for (const int32_t field : {0, -1, INT_MIN}) {
        SCOPED_TRACE(field);
        ASSERT_TRUE(user.SendRaw(relay.relayPort, EnvelopeWithField(field)));
        const auto got = far.ReceiveRaw();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->bytes, "");
        EXPECT_EQ(got->fromPort, relay.relayPort);
    }
    ASSERT_TRUE(user.SendRaw(relay.relayPort, EnvelopeWithField(8)));
    EXPECT_EQ(far.ReceiveBytes(), RtpPacket(8)) << "the hand-made envelope opens as the relay reads it";
    EXPECT_EQ(relay.userPort, user.Port());
}

// Each direction counts what it relayed and what it dropped, in its own
// statistics; the clock rate of a payload type comes from the call's SDP.
TEST_F(RelayStep, EachDirectionKeepsItsOwnStatistics)
{
    std::string rewritten;
    relay.ProcessSDP(1, "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n",
                     rewritten);
    LearnUser(user);
    LearnFar(far);

    for (uint16_t seq = 1; seq <= 10; ++seq) {
        if (seq == 5)
            continue; // lost on the way to the relay
        const std::string packet = RtpPacket(172, seq);
        ASSERT_TRUE(user.SendRaw(relay.relayPort, CTestTunnelUser::WrapRTP(packet)));
        ASSERT_EQ(far.ReceiveBytes(), packet);
    }
    for (uint16_t seq = 1; seq <= 3; ++seq) {
        std::string packet = RtpPacket(172, seq);
        packet[1] = 96;
        ASSERT_TRUE(far.SendRaw(relay.relayPort, packet));
        ASSERT_TRUE(user.ReceiveBytes().has_value());
    }
    const std::string tooLong(CDataCryptRTP::kMaxPacket + 1, 'a');
    relay.OnReceiveData(tooLong.data(), static_cast<int>(tooLong.size()), kLoopback, far.Port());

    const CRtpFigures up = relay.userToFar.Figures();
    EXPECT_EQ(up.packets, 9u);
    EXPECT_EQ(up.bytes, 9u * 172u);
    EXPECT_EQ(up.expected, 9u); // 2..10: the first packet puts a source on probation
    EXPECT_EQ(up.lost, 1u);
    EXPECT_EQ(up.drops.Total(), 0u);
    EXPECT_EQ(up.clockRate, 8000u); // payload type 0

    const CRtpFigures down = relay.farToUser.Figures();
    EXPECT_EQ(down.packets, 3u);
    EXPECT_EQ(down.lost, 0u);
    EXPECT_EQ(down.clockRate, 48000u);
    EXPECT_EQ(down.drops.Count(RelayDrop::TooLong), 1u);
    EXPECT_EQ(down.drops.Total(), 1u);
}
