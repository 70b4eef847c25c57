// The SIP router in a running engine: whose message it is, what it does to the
// route table, and where it goes, observed at stand-in peers on loopback.
#include "routing/RouterFixture.h"

#include "mock/FakeRouterOwner.h"

#include "routing/UserNameRouteData.h"

#include <optional>

namespace {

constexpr int kSenderPort = 40001; // where the user rows claim to come from

TEST_F(RouterFixture, RoutingDecisions)
{
    enum class Source { User, Server };
    struct Case {
        const char *name;
        Source source;
        std::string text;
        // The socket the server sees it from (user rows), or the user whose
        // address receives it (server rows); nullopt: dropped.
        std::optional<std::string> goesVia;
    };
    const std::string bob = "<sip:bob@example.net>";
    const std::string carol = "<sip:carol@example.net>";
    const std::string nameless = "<sip:example.net>";
    const std::vector<Case> cases = {
        {"user request: From names the user", Source::User, Message("OPTIONS sip:x SIP/2.0", bob, carol, "c1"), "bob"},
        {"user request: From names no user, handed on under the empty name", Source::User,
         Message("OPTIONS sip:x SIP/2.0", nameless, carol, "c2"), ""},
        {"user request: no From at all, still handed on", Source::User, Message("OPTIONS sip:x SIP/2.0", "", bob, "c3"),
         ""},
        {"user request: no Call-ID", Source::User, Message("OPTIONS sip:x SIP/2.0", bob, carol, ""), std::nullopt},
        {"user response: To names the user", Source::User, Message("SIP/2.0 200 OK", carol, bob, "c4"), "bob"},
        {"user response: To names no user", Source::User, Message("SIP/2.0 200 OK", bob, nameless, "c5"), std::nullopt},
        {"user response: no Call-ID", Source::User, Message("SIP/2.0 200 OK", carol, bob, ""), std::nullopt},
        {"server request: To names the user", Source::Server, Message("INVITE sip:bob SIP/2.0", carol, bob, "s1"),
         "bob"},
        {"server request: To names no user", Source::Server, Message("INVITE sip:bob SIP/2.0", bob, nameless, "s2"),
         std::nullopt},
        {"server request: no To at all", Source::Server, Message("INVITE sip:bob SIP/2.0", bob, "", "s3"),
         std::nullopt},
        {"server request: user without a route", Source::Server,
         Message("INVITE sip:dave SIP/2.0", bob, "<sip:dave@example.net>", "s4"), std::nullopt},
        {"server request: no Call-ID", Source::Server, Message("INVITE sip:bob SIP/2.0", carol, bob, ""), std::nullopt},
        {"server response: From names the user", Source::Server, Message("SIP/2.0 180 Ringing", bob, carol, "s5"),
         "bob"},
        {"server response: From names no user", Source::Server, Message("SIP/2.0 180 Ringing", nameless, bob, "s6"),
         std::nullopt},
        {"server response: no Call-ID", Source::Server, Message("SIP/2.0 180 Ringing", bob, carol, ""), std::nullopt},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Start());
        // Both "bob" and the empty name have a route to the same stand-in
        // user, so a message handed on under either name would show there.
        CTestTunnelUser user(listenPort);
        Routes().UpdateRoute("bob", CTestUdpSocket::LoopbackIp(), static_cast<unsigned>(user.Port()));
        Routes().UpdateRoute("", CTestUdpSocket::LoopbackIp(), static_cast<unsigned>(user.Port()));

        if (c.source == Source::User)
            Router().OnDataFromUser(c.text.c_str(), CTestUdpSocket::LoopbackIp(), kSenderPort);
        else
            Router().OnDataFromServer(c.text.c_str(), CTestUdpSocket::LoopbackIp(), server.Port());

        const auto atServer = ReceivedBeforeMarker(server);
        const auto atUser = ReceivedBeforeMarker(user);
        const auto &arrived = c.source == Source::User ? atServer : atUser;
        const auto &elsewhere = c.source == Source::User ? atUser : atServer;
        EXPECT_TRUE(elsewhere.empty());
        if (!c.goesVia) {
            EXPECT_TRUE(arrived.empty());
            continue;
        }
        ASSERT_EQ(arrived.size(), 1u);
        if (c.source == Source::User) {
            EXPECT_EQ(arrived[0].bytes, c.text);
            EXPECT_EQ(arrived[0].fromPort, SocketPort(*c.goesVia));
        } else {
            EXPECT_EQ(CTestTunnelUser::Open(arrived[0].bytes), c.text);
            EXPECT_EQ(arrived[0].fromPort, listenPort);
        }
    }
}

TEST_F(RouterFixture, OnlyAUsersRequestCreatesOrMovesItsRoute)
{
    const uint32_t ip = CTestUdpSocket::LoopbackIp();
    // Dropped for want of a Call-ID: no route either.
    Router().OnDataFromUser(Message("REGISTER sip:x SIP/2.0", "<sip:Alice@x>", "", "").c_str(), ip, 1000);
    EXPECT_EQ(Routes().GetCount(), 0);

    Router().OnDataFromUser(Message("REGISTER sip:x SIP/2.0", "<sip:Alice@x>", "", "r1").c_str(), ip, 1000);
    ASSERT_NE(Routes().FindRoute("alice"), nullptr);
    EXPECT_EQ(Routes().FindRoute("alice")->userPort, 1000u);
    const int socketPort = SocketPort("alice");
    EXPECT_EQ(ReceivedBeforeMarker(server).size(), 1u);

    Router().OnDataFromUser(Message("REGISTER sip:x SIP/2.0", "<sip:ALICE@x>", "", "r2").c_str(), ip, 2000);
    EXPECT_EQ(Routes().FindRoute("alice")->userPort, 2000u);
    EXPECT_EQ(SocketPort("alice"), socketPort);

    // A user's response names it in To but never refreshes its route, and
    // nothing from the server side touches the table.
    Router().OnDataFromUser(Message("SIP/2.0 200 OK", "<sip:srv@x>", "<sip:alice@x>", "r3").c_str(), ip, 3000);
    Router().OnDataFromServer(Message("OPTIONS sip:a SIP/2.0", "<sip:srv@x>", "<sip:zed@x>", "r4").c_str(), ip, 4000);
    EXPECT_EQ(Routes().FindRoute("alice")->userPort, 2000u);
    EXPECT_EQ(Routes().GetCount(), 1);

    // An empty user part is a name like any other.
    Router().OnDataFromUser(Message("REGISTER sip:x SIP/2.0", "<sip:@x>", "", "r5").c_str(), ip, 5000);
    ASSERT_NE(Routes().FindRoute(""), nullptr);
    EXPECT_EQ(Routes().FindRoute("")->userPort, 5000u);
}

TEST_F(RouterFixture, ExpiredUserIsNoLongerReachableUntilItSendsARequest)
{
    CTestTunnelUser user(listenPort);
    ASSERT_TRUE(user.Send(user.MakeRegister("erin", "e1")));
    ASSERT_TRUE(server.Receive());
    Router().ExpireUserRoutes();
    Router().ExpireUserRoutes();
    EXPECT_EQ(Routes().FindRoute("erin"), nullptr);

    Router().OnDataFromServer(Message("OPTIONS sip:erin SIP/2.0", "<sip:srv@x>", "<sip:erin@x>", "e2").c_str(),
                              CTestUdpSocket::LoopbackIp(), server.Port());
    EXPECT_TRUE(ReceivedBeforeMarker(user).empty());

    ASSERT_TRUE(user.Send(user.MakeRegister("erin", "e3")));
    ASSERT_TRUE(server.Receive());
    EXPECT_NE(Routes().FindRoute("erin"), nullptr);
}

// Closing a per-user socket hands what waits on it to the intake, from inside
// the sweep: a message for the user being removed finds no route, one for
// another user still arrives, and the sweep's own walk survives both.
TEST_F(RouterFixture, DatagramsDrainedDuringTheSweepAreRoutedSafely)
{
    CTestTunnelUser erin(listenPort), finn(listenPort);
    ASSERT_TRUE(erin.Send(erin.MakeRegister("erin", "d1")));
    const auto erinReg = server.Receive();
    ASSERT_TRUE(erinReg);
    Router().ExpireUserRoutes(); // erin marked
    ASSERT_TRUE(finn.Send(finn.MakeRegister("finn", "d2")));
    const auto finnReg = server.Receive();
    ASSERT_TRUE(finnReg);

    // Both wait on erin's socket, unread, when the sweep closes it.
    const std::string forErin = CStandInSipServer::MakeResponse(erinReg->bytes, "200 OK");
    const std::string forFinn = CStandInSipServer::MakeResponse(finnReg->bytes, "200 OK");
    ASSERT_TRUE(server.SendTo(erinReg->fromPort, forErin));
    ASSERT_TRUE(server.SendTo(erinReg->fromPort, forFinn));
    // A request drained from erin's socket comes from a user and re-creates a route.
    ASSERT_TRUE(server.SendRaw(erinReg->fromPort, CTestTunnelUser::Wrap(erin.MakeRegister("gwen", "d3"))));
    Router().ExpireUserRoutes();

    EXPECT_EQ(Routes().FindRoute("erin"), nullptr);
    EXPECT_NE(Routes().FindRoute("finn"), nullptr);
    EXPECT_NE(Routes().FindRoute("gwen"), nullptr);
    EXPECT_TRUE(ReceivedBeforeMarker(erin).empty());
    const auto atFinn = ReceivedBeforeMarker(finn);
    ASSERT_EQ(atFinn.size(), 1u);
    EXPECT_EQ(CTestTunnelUser::Open(atFinn[0].bytes), forFinn);
}

// A stop releases the cipher object before the router: what the closing
// per-user sockets drain then is dropped, not handed to released objects.
TEST_F(RouterFixture, DatagramsWaitingAtStopAreDropped)
{
    CTestTunnelUser user(listenPort);
    ASSERT_TRUE(user.Send(user.MakeRegister("hana", "h1")));
    const auto reg = server.Receive();
    ASSERT_TRUE(reg);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(server.SendTo(reg->fromPort, CStandInSipServer::MakeResponse(reg->bytes, "200 OK")));
    EXPECT_EQ(engine->Stop(), 1);
    EXPECT_TRUE(ReceivedBeforeMarker(user).empty());

    ASSERT_TRUE(Start());
    CTestTunnelUser again(listenPort);
    ASSERT_TRUE(again.Send(again.MakeRegister("hana", "h2")));
    const auto reg2 = server.Receive();
    ASSERT_TRUE(reg2);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(server.SendTo(reg2->fromPort, CStandInSipServer::MakeResponse(reg2->bytes, "200 OK")));
    engine.reset();
    EXPECT_TRUE(ReceivedBeforeMarker(again).empty());
}

TEST_F(RouterFixture, UnresolvableServerLeavesAddressZero)
{
    CFakeRouterOwner owner;
    CProcessSIP router(owner);
    router.SetServerAddress("no-such-host.invalid", 5060);
    EXPECT_EQ(router.serverIp, 0u);
    EXPECT_EQ(router.serverPort, 5060u);
    router.SetServerAddress("127.0.0.1", 5070);
    EXPECT_EQ(router.serverIp, CTestUdpSocket::LoopbackIp());
}

} // namespace
