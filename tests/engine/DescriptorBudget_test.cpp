// Out of descriptors: new users and new calls fail cleanly (dropped or
// declined, counted, at most one operator message a second), the calls
// already up go on, no relay without a socket is kept, and service resumes by
// itself once descriptors are free.
#include "EngineFixture.h"

#include "media/SessionMedia.h"
#include "media/SessionMediaList.h"
#include "mock/DescriptorCeiling.h"
#include "mock/SampleSip.h"

#include <string>

namespace {

int AudioPort(const std::string &message)
{
    const size_t m = message.find("m=audio ");
    return m == std::string::npos ? -1 : std::atoi(message.c_str() + m + 8);
}

TEST_F(EngineFixture, OutOfDescriptorsNewUsersAndCallsFailCleanlyAndServiceResumes)
{
    using samplesip::AudioSdp;
    using samplesip::WithBody;
    auto alice = NewUser();
    auto dave = NewUser();
    CTestUdpSocket aliceMedia;
    CTestUdpSocket farMedia;
    const auto invite = [&](const std::string &callID) {
        EXPECT_TRUE(alice->Send(
            WithBody(alice->MakeRequest("INVITE", "alice", "bob", callID), AudioSdp("127.0.0.1", aliceMedia.Port()))));
        return server.Receive().value_or(CTestUdpSocket::Datagram{});
    };

    // A call that is up before the descriptors run out.
    const auto first = invite("up@alice");
    const int relayPort = AudioPort(first.bytes);
    ASSERT_GT(relayPort, 0) << first.bytes;
    ASSERT_TRUE(server.SendTo(first.fromPort, WithBody(CStandInSipServer::MakeResponse(first.bytes, "200 OK"),
                                                       AudioSdp("127.0.0.1", farMedia.Port()))));
    ASSERT_TRUE(alice->Receive().has_value());
    // Its audio flows. (This also lets the sanitizers see the cipher's class
    // before the ceiling: their first look at a class needs a descriptor.)
    const std::string packet(172, '\x55');
    const std::string envelope = CTestTunnelUser::WrapRTP(packet);
    ASSERT_TRUE(aliceMedia.SendRaw(relayPort, envelope));
    ASSERT_EQ(farMedia.ReceiveBytes(), packet);
    ASSERT_TRUE(farMedia.SendRaw(relayPort, packet));
    ASSERT_EQ(CTestTunnelUser::OpenRTP(aliceMedia.ReceiveBytes().value_or("")), packet);

    // The same for a relay's teardown, which a relay without a socket meets
    // under the ceiling.
    engine->mediaList->AddMedia({"warm-up", "alice"});
    engine->mediaList->RemoveMedia({"warm-up", "alice"}, CallEnd::Silence);

    CDescriptorCeiling ceiling;
    ASSERT_TRUE(ceiling.IsLowered());
    // dave is new: no socket for him, his REGISTER is dropped. alice's new
    // call finds no descriptor for a relay and goes on declined (port 0).
    // Both are counted; the operator hears of the first only.
    ASSERT_TRUE(dave->Send(dave->MakeRegister("dave", "reg-dave")));
    const auto declined = invite("new@alice");
    EXPECT_TRUE(declined.bytes.starts_with("INVITE ")) << "dave's REGISTER must not pass";
    EXPECT_EQ(AudioPort(declined.bytes), 0) << declined.bytes;
    const std::size_t relaysWhileShort = engine->RelayCount(); // checked once a report has descriptors
    EXPECT_EQ(engine->counters.Dropped(DropReason::SocketFailure), 1u);
    EXPECT_EQ(engine->counters.descriptorFailures, 2u);
    EXPECT_EQ(engine->counters.relayPortFailures, 0u);
    EXPECT_EQ(messages, std::vector<std::string>{"Quorvel Error: CSocketUserNameUDP::OpenSocket"});

    // The call that was up carries audio both ways.
    ASSERT_TRUE(aliceMedia.SendRaw(relayPort, envelope));
    EXPECT_EQ(farMedia.ReceiveBytes(), packet);
    ASSERT_TRUE(farMedia.SendRaw(relayPort, packet));
    const std::string wrapped = aliceMedia.ReceiveBytes().value_or("");

    // A second later the operator hears of the next failure.
    engine->OnTimer(CMainObject::kTimerRates);
    EXPECT_EQ(AudioPort(invite("next@alice").bytes), 0);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], "Quorvel Error: CSocketRTP::OpenSocket");

    // Descriptors free again: dave's next REGISTER and alice's next call
    // pass as if nothing had happened.
    ceiling.Lift();
    EXPECT_EQ(relaysWhileShort, 1u) << "a relay without a socket is not kept";
    EXPECT_EQ(CTestTunnelUser::OpenRTP(wrapped), packet);
    EXPECT_NE(Register(*dave, "dave", "reg-dave-2").fromPort, 0);
    EXPECT_GT(AudioPort(invite("later@alice").bytes), 0);
    EXPECT_GT(AudioPort(invite("new@alice").bytes), 0) << "the declined call's next offer tries again";
    EXPECT_EQ(messages.size(), 2u);
}

} // namespace
