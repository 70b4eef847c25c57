// The relay table: one relay per Call-ID, and the two-pass idle sweep.
#include "media/SessionMediaList.h"

#include "media/SessionMedia.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(SessionMediaList, OneRelayPerExactCallID)
{
    CSessionMediaList list;
    EXPECT_EQ(list.FindMedia("a84b4c76e66710@host"), nullptr);
    CSessionMedia *relay = list.AddMedia("a84b4c76e66710@host");
    ASSERT_NE(relay, nullptr);
    EXPECT_TRUE(relay->IsOpen()) << "a new relay opens its port at once";
    EXPECT_TRUE(list.Ports().IsHeld(relay->relayPort));
    EXPECT_EQ(list.AddMedia("a84b4c76e66710@host"), relay);
    EXPECT_EQ(list.FindMedia("a84b4c76e66710@host"), relay);
    EXPECT_EQ(list.FindMedia("A84B4C76E66710@HOST"), nullptr) << "Call-IDs compare case-sensitively";
    EXPECT_EQ(list.FindMedia("a84b4c76e66710@host "), nullptr);
    EXPECT_NE(list.AddMedia("A84B4C76E66710@HOST"), relay);
    EXPECT_EQ(list.GetCount(), 2u);
}

// A silent relay goes on the second sweep after its last datagram (or its
// creation); one with traffic between every two sweeps stays.
TEST(SessionMediaList, SweepRemovesSilentRelaysOnTheSecondPass)
{
    CSessionMediaList list;
    list.AddMedia("silent");
    CSessionMedia *active = list.AddMedia("active");
    const char rtp[] = "\x80\x00\x00\x01";

    list.RemoveIdleMedia();
    EXPECT_NE(list.FindMedia("silent"), nullptr) << "first pass only marks";
    EXPECT_EQ(list.FindMedia("silent")->idle, 1);

    for (int sweep = 0; sweep < 4; ++sweep) {
        active->OnReceiveData(rtp, 4, 0x0100007F, 4000);
        list.RemoveIdleMedia();
        EXPECT_EQ(list.FindMedia("silent"), nullptr);
        EXPECT_EQ(list.FindMedia("active"), active);
    }
    list.RemoveIdleMedia();
    EXPECT_EQ(list.FindMedia("active"), nullptr);
    EXPECT_EQ(list.GetCount(), 0u);
}

// Removing entries during the sweep must not skip or revisit the others.
TEST(SessionMediaList, SweepOverManyRelaysVisitsEachOnce)
{
    constexpr int kRelays = 3000;
    CSessionMediaList list;
    for (int i = 0; i < kRelays; ++i)
        list.AddMedia("call-" + std::to_string(i));
    list.RemoveIdleMedia();
    // Every third relay hears something before the second sweep.
    for (int i = 0; i < kRelays; i += 3)
        list.FindMedia("call-" + std::to_string(i))->idle = 0;
    list.RemoveIdleMedia();
    EXPECT_EQ(list.GetCount(), static_cast<size_t>(kRelays / 3));
    for (int i = 0; i < kRelays; ++i) {
        CSessionMedia *relay = list.FindMedia("call-" + std::to_string(i));
        if (i % 3 == 0) {
            ASSERT_NE(relay, nullptr) << i;
            EXPECT_EQ(relay->idle, 1) << i;
        } else {
            EXPECT_EQ(relay, nullptr) << i;
        }
    }
}

TEST(SessionMediaList, SweptRelayReleasesItsPort)
{
    CSessionMediaList list;
    CSessionMedia *relay = list.AddMedia("call");
    ASSERT_TRUE(relay->IsOpen());
    const int port = relay->relayPort;
    list.RemoveIdleMedia();
    list.RemoveIdleMedia();
    ASSERT_EQ(list.FindMedia("call"), nullptr);
    EXPECT_FALSE(list.Ports().IsHeld(port));

    CSocketRTP again;
    EXPECT_EQ(again.OpenSocketOnPort(port), 1) << "the swept relay's socket is closed";
}

// The table hands every new relay the address to advertise and the counters
// its owner gave it; a relay made before a new address keeps its own.
TEST(SessionMediaList, NewRelaysTakeTheHandedInAddressAndCounters)
{
    int32_t sent = 0;
    int32_t received = 0;
    CTrafficCounters traffic;
    CSessionMediaList list({&sent, &received, &traffic});
    list.SetRelayIp("192.0.2.7");
    CSessionMedia *first = list.AddMedia("first");
    list.SetRelayIp("192.0.2.8");
    CSessionMedia *second = list.AddMedia("second");
    EXPECT_EQ(first->relayIp, "192.0.2.7");
    EXPECT_EQ(second->relayIp, "192.0.2.8");

    second->SendTo("abcd", 4, 0, 9);
    EXPECT_EQ(sent, 4);
    EXPECT_EQ(traffic.mediaBytesSent, 4u);
}
