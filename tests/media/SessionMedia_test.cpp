// The relay step on loopback: a test tunnel user's media socket and a far RTP
// endpoint talk through one relay.
#include "media/SessionMedia.h"

#include "UdpPeer.h"
#include "crypt/DataCryptRTP.h"
#include "engine/MainObject.h"

#include <gtest/gtest.h>

#include <array>

using namespace mediatest;

namespace {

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

std::string Wrap(const std::string &packet)
{
    std::string envelope(packet.size() + CDataCryptRTP::kHead + 8, '\0');
    int length = 0;
    CDataCryptRTP().EncryptData(packet.data(), static_cast<int>(packet.size()), envelope.data(), length);
    envelope.resize(static_cast<size_t>(length));
    return envelope;
}

std::optional<std::string> Open(const std::string &envelope)
{
    const CDataCryptRTP crypt;
    if (!crypt.IsEncrypted(envelope.data(), static_cast<int>(envelope.size())))
        return std::nullopt;
    std::string packet(envelope.size(), '\0');
    int length = 0;
    crypt.DecryptData(envelope.data(), static_cast<int>(envelope.size()), packet.data(), length);
    packet.resize(static_cast<size_t>(length));
    return packet;
}

class RelayStep : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(relay.OpenSocket(), 1);
        g_bytesSent = 0;
        g_bytesReceived = 0;
    }

    void LearnUser(const UdpPeer &peer)
    {
        relay.userIp = Loopback();
        relay.userPort = peer.Port();
    }
    void LearnFar(const UdpPeer &peer)
    {
        relay.remoteIp = Loopback();
        relay.remotePort = peer.Port();
    }
    // Runs the loop until the relay has received `bytes` in all.
    bool ReceivedInAll(int32_t bytes)
    {
        return RunUntil([&] { return g_bytesReceived >= bytes; });
    }

    CSessionMedia relay;
    UdpPeer user;
    UdpPeer far;
};

} // namespace

TEST_F(RelayStep, UserEnvelopeReachesTheFarSidePlainAndWhole)
{
    LearnFar(far);
    for (size_t length : {size_t{172}, size_t{600}, size_t{1}}) {
        SCOPED_TRACE(length);
        const std::string packet = RtpPacket(length);
        ASSERT_TRUE(user.SendTo(relay.relayPort, Wrap(packet)));
        int fromPort = 0;
        const auto got = far.Receive(3000ms, &fromPort);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, packet);
        EXPECT_EQ(fromPort, relay.relayPort);
    }
    EXPECT_EQ(relay.userIp, Loopback());
    EXPECT_EQ(relay.userPort, user.Port());
}

TEST_F(RelayStep, FarPlainReachesTheUserWrappedAndIsCounted)
{
    LearnUser(user);
    const std::string packet = RtpPacket(172);
    ASSERT_TRUE(far.SendTo(relay.relayPort, packet));
    const auto got = user.Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 200u) << "172 bytes + 28 of head, already a multiple of 8";
    EXPECT_EQ(Open(*got), packet);
    EXPECT_EQ(relay.remoteIp, Loopback());
    EXPECT_EQ(relay.remotePort, far.Port());
    EXPECT_EQ(g_bytesReceived, 172);
    EXPECT_EQ(g_bytesSent, 200);
}

// The sender of each datagram becomes its leg's address at once (a NAT
// mapping that changed), so the answer goes to the new address.
TEST_F(RelayStep, LegsFollowTheirSendersAddress)
{
    UdpPeer movedUser;
    UdpPeer movedFar;
    LearnUser(user);
    LearnFar(far);

    const std::string toFar = RtpPacket(172, 1);
    ASSERT_TRUE(movedUser.SendTo(relay.relayPort, Wrap(toFar)));
    EXPECT_EQ(far.Receive(), toFar);
    EXPECT_EQ(relay.userPort, movedUser.Port());

    const std::string toUser = RtpPacket(172, 2);
    ASSERT_TRUE(movedFar.SendTo(relay.relayPort, toUser));
    const auto got = movedUser.Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Open(*got), toUser);
    EXPECT_EQ(relay.remotePort, movedFar.Port());

    // And back: the far leg is now the moved endpoint, not the first one.
    const std::string again = RtpPacket(172, 3);
    ASSERT_TRUE(movedUser.SendTo(relay.relayPort, Wrap(again)));
    EXPECT_EQ(movedFar.Receive(), again);
    EXPECT_FALSE(far.Receive(100ms).has_value());
    EXPECT_FALSE(user.Receive(100ms).has_value());
}

// Nothing is sent towards a leg whose address is not known yet; the sender's
// own leg is still learnt, so the other direction works from then on.
TEST_F(RelayStep, DatagramForAnUnlearntLegIsDropped)
{
    ASSERT_TRUE(user.SendTo(relay.relayPort, Wrap(RtpPacket(172))));
    ASSERT_TRUE(ReceivedInAll(200));
    EXPECT_EQ(g_bytesSent, 0);
    EXPECT_TRUE(relay.IsUserLearnt());
    EXPECT_FALSE(relay.IsRemoteLearnt());

    const std::string reply = RtpPacket(172, 2);
    ASSERT_TRUE(far.SendTo(relay.relayPort, reply));
    const auto got = user.Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Open(*got), reply);
}

TEST_F(RelayStep, FarDatagramTooLongForTheEnvelopeIsDropped)
{
    LearnUser(user);
    const std::string tooLong(CDataCryptRTP::kMaxPacket + 1, 'a');
    relay.OnReceiveData(tooLong.data(), static_cast<int>(tooLong.size()), Loopback(), far.Port());
    EXPECT_EQ(g_bytesSent, 0);
    EXPECT_FALSE(relay.IsRemoteLearnt()) << "a dropped datagram moves no leg";

    const std::string longest(CDataCryptRTP::kMaxPacket, 'b');
    relay.OnReceiveData(longest.data(), static_cast<int>(longest.size()), Loopback(), far.Port());
    const auto got = user.Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), static_cast<size_t>(CDataCryptRTP::kWorkArea));
    EXPECT_EQ(Open(*got), longest);
}

TEST_F(RelayStep, AnyDatagramClearsTheIdleMark)
{
    relay.idle = 1;
    ASSERT_TRUE(far.SendTo(relay.relayPort, "junk"));
    ASSERT_TRUE(RunUntil([&] { return relay.idle == 0; }));
}
