// What a sender on the open internet cannot do to a running engine: pose as
// the SIP server, flood the route table with long names or too many users,
// or leave a user without a route after descriptors ran short.
#include "engine/EngineFixture.h"

#include "mock/SampleSip.h"

#include "routing/SocketUserNameUDP.h"
#include "routing/UserNameRouteList.h"

#include <sys/resource.h>
#include <unistd.h>

namespace {

// Lowers the soft descriptor limit to the lowest free descriptor, so that no
// new socket can be made, until destroyed.
class CDescriptorShortage {
public:
    CDescriptorShortage()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const int probe = dup(0);
        close(probe);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(probe);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~CDescriptorShortage() { setrlimit(RLIMIT_NOFILE, &saved_); }
    CDescriptorShortage(const CDescriptorShortage &) = delete;
    CDescriptorShortage &operator=(const CDescriptorShortage &) = delete;

private:
    rlimit saved_{};
};

uint64_t Dropped(const CMainObject &engine, DropReason reason)
{
    return engine.counters.Dropped(reason);
}

// Plain SIP counts as the SIP server's only from the server's address (any
// port) or a trusted range, on the Listen Port and on a per-user socket alike.
TEST_F(EngineFixture, PlainSipOnlyFromTheServerOrATrustedRange)
{
    struct Case {
        const char *name;
        const char *sender;
        const char *trusted; // --trusted-sources
        bool arrives;
    };
    const std::vector<Case> cases = {
        {"the server's address from another port", "127.0.0.1", "", true},
        {"a forger elsewhere on loopback", "127.0.0.5", "", false},
        {"a forger inside a trusted range", "127.0.0.5", "127.0.0.4/30", true},
        {"a forger just outside it", "127.0.0.9", "127.0.0.4/30", false},
    };
    for (const bool toUserSocket : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (toUserSocket ? ", at a per-user socket" : ", at the Listen Port"));
            CAddressRanges trusted;
            std::string error;
            ASSERT_TRUE(trusted.Parse(c.trusted, error));
            engine->SetTrustedSources(trusted);
            ASSERT_TRUE(StartEngine());
            CTestTunnelUser user(listenPort);
            const auto reg = Register(user, "ivy", "t1");
            ASSERT_NE(reg.fromPort, 0);
            const uint64_t before = Dropped(*engine, DropReason::UntrustedPlainSip);

            CTestUdpSocket sender(c.sender);
            const std::string forged = CStandInSipServer::MakeResponse(reg.bytes, "200 OK");
            ASSERT_TRUE(sender.SendRaw(toUserSocket ? reg.fromPort : listenPort, forged));
            if (c.arrives) {
                EXPECT_TRUE(user.Receive());
            } else {
                EXPECT_FALSE(user.ReceiveRaw(kQuiet));
                EXPECT_EQ(Dropped(*engine, DropReason::UntrustedPlainSip), before + 1);
            }
        }
    }
}

TEST_F(EngineFixture, UserNamesLongerThan256BytesAreDropped)
{
    CTestTunnelUser user(listenPort);
    const std::string longest(256, 'n');
    EXPECT_NE(Register(user, longest, "n1").fromPort, 0);
    EXPECT_TRUE(user.Send(user.MakeRegister(std::string(300, 'n'), "n2")));
    EXPECT_FALSE(server.Receive(kQuiet));
    EXPECT_EQ(Dropped(*engine, DropReason::OversizedName), 1u);
    EXPECT_EQ(engine->UserCount(), 1u);
}

// Whatever a Call-ID keys (relays, the ended calls' timers, the remembered
// transactions of strict learning) holds at most 256 bytes of one: a longer
// one is dropped and counted before the media step, from a user and from the
// SIP server alike.
TEST_F(EngineFixture, CallIDsLongerThan256BytesAreDropped)
{
    struct Case {
        std::size_t length;
        bool passes;
    };
    const std::vector<Case> cases = {{255, true}, {256, true}, {257, false}, {60000, false}};
    engine->SetStrictLearning(true);
    for (const Case &c : cases) {
        SCOPED_TRACE("a Call-ID of " + std::to_string(c.length) + " bytes");
        ASSERT_TRUE(StartEngine());
        CTestTunnelUser user(listenPort);
        const auto reg = Register(user, "carol", "c0");
        ASSERT_TRUE(server.Answer(reg, "200 OK"));
        ASSERT_TRUE(user.Receive());
        const std::size_t relays = engine->RelayCount();
        const std::size_t transactions = engine->router->PendingTransactions();
        const uint64_t drops = Dropped(*engine, DropReason::OversizedCallID);

        // Both INVITEs offer audio, so each would open a relay of its own.
        const auto invite = [&](std::string_view from, std::string_view to, char fill) {
            std::string text = samplesip::WithBody(user.MakeRequest("INVITE", from, to, "short"),
                                                   samplesip::AudioSdp("127.0.0.1", 40000));
            const std::string_view shortLine = "Call-ID: short\r\n";
            return text.replace(text.find(shortLine), shortLine.size(),
                                "Call-ID: " + std::string(c.length, fill) + "\r\n");
        };
        ASSERT_TRUE(user.Send(invite("carol", "bob", 'u')));
        EXPECT_EQ(server.Receive(c.passes ? CTestLoop::kDefaultWait : kQuiet).has_value(), c.passes);
        ASSERT_TRUE(server.SendTo(listenPort, invite("bob", "carol", 's')));
        EXPECT_EQ(user.Receive(c.passes ? CTestLoop::kDefaultWait : kQuiet).has_value(), c.passes);

        EXPECT_EQ(engine->RelayCount() - relays, c.passes ? 2u : 0u);
        EXPECT_EQ(engine->router->PendingTransactions() - transactions, c.passes ? 1u : 0u);
        EXPECT_EQ(Dropped(*engine, DropReason::OversizedCallID) - drops, c.passes ? 0u : 2u);
    }
}

TEST_F(EngineFixture, NewUsersBeyondTheBoundAreRefusedWhileExistingOnesWork)
{
    engine->SetMaxUsers(2);
    ASSERT_TRUE(StartEngine());
    CTestTunnelUser user(listenPort);
    EXPECT_NE(Register(user, "one", "b1").fromPort, 0);
    EXPECT_NE(Register(user, "two", "b2").fromPort, 0);
    EXPECT_TRUE(user.Send(user.MakeRegister("three", "b3")));
    EXPECT_FALSE(server.Receive(kQuiet));
    EXPECT_EQ(Dropped(*engine, DropReason::UserBound), 1u);
    EXPECT_NE(Register(user, "one", "b4").fromPort, 0) << "an existing user still gets through";
    EXPECT_EQ(engine->UserCount(), 2u);
}

// A user whose socket cannot be opened while descriptors run short gets no
// route (a route without a socket would drop the user's messages for hours);
// the user's next request, once descriptors are free again, makes one.
TEST_F(EngineFixture, RouteHealsAfterADescriptorShortage)
{
    CTestTunnelUser user(listenPort);
    // One full round first: the sanitizers check every virtual call against
    // a cache that, when cold, needs a pipe, which the shortage would deny.
    ASSERT_NE(Register(user, "warm", "h0").fromPort, 0);
    {
        CDescriptorShortage shortage;
        EXPECT_TRUE(user.Send(user.MakeRegister("dora", "h1")));
        ASSERT_TRUE(CTestLoop::PumpUntil([&] { return Dropped(*engine, DropReason::SocketFailure) >= 1; }));
    }
    EXPECT_FALSE(server.Receive(kQuiet));
    EXPECT_EQ(engine->UserCount(), 1u);

    const auto healed = Register(user, "dora", "h2");
    ASSERT_NE(healed.fromPort, 0);
    ASSERT_TRUE(server.Answer(healed, "200 OK"));
    EXPECT_TRUE(user.Receive());
}

} // namespace
