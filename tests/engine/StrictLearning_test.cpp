// Who may move a user's route, with strict learning on and off, through a
// running engine: a genuine user (alice, at her home socket), an impostor
// naming alice from another socket, and alice again from a new socket.
#include "engine/EngineFixture.h"

#include "routing/UserNameRouteData.h"
#include "routing/UserNameRouteList.h"

namespace {

class StrictLearning : public EngineFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        engine->SetStrictLearning(GetParam());
        ASSERT_TRUE(StartEngine());
        engine->router->SetClock([this] { return now; });
    }

    // user's REGISTER, answered by the server with status; returns whether
    // the answer reached user.
    bool RegisterAnswered(const CTestTunnelUser &user, const std::string &callID, const char *status)
    {
        const auto reg = Register(user, "alice", callID);
        if (reg.fromPort == 0 || !server.Answer(reg, status))
            return false;
        return user.Receive(kQuiet).has_value();
    }

    // A request from the SIP server for alice: which of the sockets gets it.
    const CTestTunnelUser *WhoGetsAnInvite(const std::vector<const CTestTunnelUser *> &candidates)
    {
        ++probes;
        const std::string invite = "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1\r\n"
                                   "From: <sip:server@127.0.0.1>;tag=s\r\nTo: <sip:alice@127.0.0.1>\r\n"
                                   "Call-ID: in-" +
                                   std::to_string(probes) + "\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
        EXPECT_TRUE(server.SendTo(listenPort, invite));
        const CTestTunnelUser *got = nullptr;
        for (const CTestTunnelUser *candidate : candidates)
            if (candidate->ReceiveRaw(kQuiet))
                got = candidate;
        return got;
    }

    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    int probes = 0;
};

TEST_P(StrictLearning, WhoMovesTheRoute)
{
    const bool strict = GetParam();
    CTestTunnelUser home(listenPort), impostor(listenPort), away(listenPort);
    ASSERT_TRUE(RegisterAnswered(home, "r1", "200 OK"));
    ASSERT_EQ(WhoGetsAnInvite({&home, &impostor, &away}), &home);

    // The impostor's INVITE reaches the server either way; only without the
    // mode does it take alice's calls.
    ASSERT_TRUE(impostor.Send(impostor.MakeRequest("INVITE", "alice", "bob", "i1")));
    ASSERT_TRUE(server.Receive());
    EXPECT_EQ(WhoGetsAnInvite({&home, &impostor, &away}), strict ? &home : &impostor);

    // The impostor's REGISTER is challenged: the 401 reaches the impostor
    // (the asker) in both modes, and in strict mode alice keeps her calls.
    ASSERT_TRUE(RegisterAnswered(home, "r2", "200 OK")); // alice back home
    EXPECT_TRUE(RegisterAnswered(impostor, "r3", "401 Unauthorized"));
    EXPECT_EQ(WhoGetsAnInvite({&home, &impostor, &away}), strict ? &home : &impostor);

    // alice from a new address, accepted by the server: the route follows.
    EXPECT_TRUE(RegisterAnswered(away, "r4", "200 OK"));
    EXPECT_EQ(WhoGetsAnInvite({&home, &impostor, &away}), &away);
}

TEST_P(StrictLearning, ProvisionalRouteWithoutASuccessGoesAfter32Seconds)
{
    const bool strict = GetParam();
    CTestTunnelUser newcomer(listenPort);
    ASSERT_TRUE(RegisterAnswered(newcomer, "n1", "401 Unauthorized"));
    ASSERT_NE(engine->router->userRoutes->FindRoute("alice"), nullptr);
    EXPECT_EQ(engine->router->userRoutes->FindRoute("alice")->established, !strict);

    now += std::chrono::seconds(31);
    engine->OnTimer(CMainObject::kTimerStrictLearning);
    ASSERT_NE(engine->router->userRoutes->FindRoute("alice"), nullptr) << "not yet";
    now += std::chrono::seconds(1);
    engine->OnTimer(CMainObject::kTimerStrictLearning);
    EXPECT_EQ(engine->router->userRoutes->FindRoute("alice") == nullptr, strict);
    EXPECT_EQ(engine->router->PendingTransactions(), 0u);

    // A success in time establishes the route for good.
    ASSERT_TRUE(RegisterAnswered(newcomer, "n2", "200 OK"));
    now += std::chrono::seconds(60);
    engine->OnTimer(CMainObject::kTimerStrictLearning);
    ASSERT_NE(engine->router->userRoutes->FindRoute("alice"), nullptr);
    EXPECT_TRUE(engine->router->userRoutes->FindRoute("alice")->established);
}

INSTANTIATE_TEST_SUITE_P(Modes, StrictLearning, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &mode) { return mode.param ? "On" : "Off"; });

} // namespace
