// Who may move a user's route, with strict learning on and off, through a
// running engine: a genuine user (alice, at her home socket), an impostor
// naming alice from another socket, and alice again from a new socket; and,
// with the mode on, requests that reuse another's transaction.
#include "engine/EngineFixture.h"

#include "routing/UserNameRouteData.h"
#include "routing/UserNameRouteList.h"

#include <optional>
#include <string_view>

namespace {

class StrictLearningFixture : public EngineFixture {
protected:
    // A fresh engine in the given mode, on the test's clock.
    void Restart(bool strict)
    {
        engine->SetStrictLearning(strict);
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

class StrictLearning : public StrictLearningFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        Restart(GetParam());
    }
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

// Requests with long CSeqs fill the remembered transactions up to their byte
// bound and no further (each is still forwarded), and what expires gives its
// bytes back.
TEST_F(StrictLearningFixture, RememberedTransactionsStayWithinTheirBytes)
{
    Restart(true);
    constexpr std::size_t kBound = 16 * 1024;
    constexpr int kRequests = 40; // of about 1200 bytes each: three times the bound
    engine->router->SetMaxTransactionBytes(kBound);
    CTestTunnelUser user(listenPort);
    const auto send = [&](int i) {
        std::string request = user.MakeRequest("OPTIONS", "alice", "bob", "long-" + std::to_string(i));
        const std::string_view cseq = "CSeq: 1 OPTIONS";
        request.replace(request.find(cseq), cseq.size(), "CSeq: 1 " + std::string(1000, 'X'));
        return user.Send(request) && server.Receive().has_value();
    };
    for (int i = 0; i < kRequests; ++i)
        ASSERT_TRUE(send(i)) << "forwarded, remembered or not";
    EXPECT_LE(engine->router->PendingTransactionBytes(), kBound);
    EXPECT_GT(engine->router->PendingTransactions(), 0u);
    EXPECT_LT(engine->router->PendingTransactions(), static_cast<std::size_t>(kRequests) / 2);

    now += CProcessSIP::kTransactionLife;
    engine->OnTimer(CMainObject::kTimerStrictLearning);
    EXPECT_EQ(engine->router->PendingTransactions(), 0u);
    EXPECT_EQ(engine->router->PendingTransactionBytes(), 0u);
    ASSERT_TRUE(send(kRequests));
    EXPECT_EQ(engine->router->PendingTransactions(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, StrictLearning, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &mode) { return mode.param ? "On" : "Off"; });

// A transaction is its Call-ID and CSeq, and mallory (who has an account of
// its own) chooses both. Whatever it sends with them, the answer goes to the
// socket that sent the request the server answered, moves only the route of
// the user that REGISTER named for itself, and alice keeps her calls.
TEST_F(StrictLearningFixture, AReusedTransactionMovesNoOtherUsersRoute)
{
    struct Request {
        const char *sender; // "home" (alice's) or "mallory"
        const char *from;
        const char *to;
    };
    struct Case {
        const char *name;
        Request first;                // answered "200 OK" by the server
        std::optional<Request> reuse; // then at once, same Call-ID and CSeq
        const char *answeredAt;       // who receives the 200
        uint64_t clashes;             // requests dropped for reusing a transaction
    };
    const std::vector<Case> cases = {
        {"mallory's own REGISTER, then one naming alice from the same socket",
         {"mallory", "mallory", "mallory"},
         Request{"mallory", "alice", "alice"},
         "mallory",
         1},
        {"alice's REGISTER, replayed from mallory's socket",
         {"home", "alice", "alice"},
         Request{"mallory", "alice", "alice"},
         "home",
         1},
        {"a REGISTER from alice for mallory (To names mallory)",
         {"mallory", "alice", "mallory"},
         std::nullopt,
         "mallory",
         0},
        {"alice's REGISTER, retransmitted from her own socket",
         {"home", "alice", "alice"},
         Request{"home", "alice", "alice"},
         "home",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Restart(true);
        CTestTunnelUser home(listenPort), mallory(listenPort);
        ASSERT_TRUE(RegisterAnswered(home, "a0", "200 OK"));
        const auto own = Register(mallory, "mallory", "m0");
        ASSERT_TRUE(server.Answer(own, "200 OK"));
        ASSERT_TRUE(mallory.Receive());
        const uint64_t before = engine->counters.Dropped(DropReason::TransactionClash);

        const auto socketOf = [&](const char *sender) -> const CTestTunnelUser & {
            return std::string_view(sender) == "home" ? home : mallory;
        };
        const CTestTunnelUser &first = socketOf(c.first.sender);
        ASSERT_TRUE(first.Send(first.MakeRequest("REGISTER", c.first.from, c.first.to, "x", 7)));
        if (c.reuse) {
            const CTestTunnelUser &again = socketOf(c.reuse->sender);
            ASSERT_TRUE(again.Send(again.MakeRequest("REGISTER", c.reuse->from, c.reuse->to, "x", 7)));
        }
        const auto firstAtServer = server.Receive();
        ASSERT_TRUE(firstAtServer);
        // A reuse by the same user from the same socket goes on (the server
        // sees a retransmission); any other reuse is dropped.
        const auto alsoAtServer = server.Receive(kQuiet);
        EXPECT_EQ(alsoAtServer.has_value(), c.reuse.has_value() && c.clashes == 0);
        EXPECT_EQ(engine->counters.Dropped(DropReason::TransactionClash) - before, c.clashes);

        ASSERT_TRUE(server.Answer(*firstAtServer, "200 OK"));
        const CTestTunnelUser &asker = socketOf(c.answeredAt);
        const CTestTunnelUser &other = &asker == &home ? mallory : home;
        EXPECT_TRUE(asker.Receive()) << "the answer goes to the sender of the request answered";
        EXPECT_FALSE(other.ReceiveRaw(kQuiet));
        EXPECT_EQ(WhoGetsAnInvite({&home, &mallory}), &home) << "alice keeps her calls";
    }
}

} // namespace
