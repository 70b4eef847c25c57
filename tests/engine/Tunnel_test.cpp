// SIP through the running engine: users and a stand-in SIP server on loopback.
#include "EngineFixture.h"

#include "routing/ProcessSIP.h"

namespace {

TEST_F(EngineFixture, RegisterReachesServerByteForByteAndAnswerComesBackWrapped)
{
    CTestTunnelUser user(listenPort);
    const std::string reg = user.MakeRegister("alice", "reg-1@host");
    ASSERT_TRUE(user.Send(reg));

    const auto atServer = server.Receive();
    ASSERT_TRUE(atServer);
    EXPECT_EQ(atServer->bytes, reg);
    // The server meets the user at a per-user socket, not at the Listen Port.
    EXPECT_NE(atServer->fromPort, listenPort);

    const std::string ok = CStandInSipServer::MakeResponse(atServer->bytes, "200 OK");
    ASSERT_TRUE(server.SendTo(atServer->fromPort, ok));
    const auto back = user.ReceiveRaw();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->fromPort, listenPort);
    EXPECT_NE(back->bytes, ok); // wrapped, not plain
    EXPECT_EQ(CTestTunnelUser::Open(back->bytes), ok);
}

TEST_F(EngineFixture, NamesDifferingInCaseShareOneSocketAndTwoUsersGetTwo)
{
    CTestTunnelUser first(listenPort), second(listenPort), third(listenPort);
    const int alice = Register(first, "Alice", "c1").fromPort;
    const int aliceLower = Register(second, "aLICE", "c2").fromPort;
    const int bob = Register(third, "bob", "c3").fromPort;
    ASSERT_NE(alice, 0);
    EXPECT_EQ(alice, aliceLower);
    ASSERT_NE(bob, 0);
    EXPECT_NE(alice, bob);
}

TEST_F(EngineFixture, MoveOfAddressKeepsTheSocketAndAnswersGoToTheNewAddress)
{
    CTestTunnelUser before(listenPort), after(listenPort);
    const auto first = Register(before, "carol", "m1");
    const auto second = Register(after, "carol", "m2");
    ASSERT_NE(first.fromPort, 0);
    EXPECT_EQ(first.fromPort, second.fromPort);

    ASSERT_TRUE(server.Answer(second, "200 OK"));
    EXPECT_TRUE(after.Receive());
    EXPECT_FALSE(before.ReceiveRaw(kQuiet));
}

TEST_F(EngineFixture, ServerMessagesAreRoutedByNameWhateverSocketTheyReach)
{
    CTestTunnelUser alice(listenPort), bob(listenPort);
    const auto aliceReg = Register(alice, "alice", "a1");
    const auto bobReg = Register(bob, "bob", "b1");
    ASSERT_NE(bobReg.fromPort, 0);

    // Alice's answer sent to Bob's socket still reaches Alice.
    const std::string ok = CStandInSipServer::MakeResponse(aliceReg.bytes, "200 OK");
    ASSERT_TRUE(server.SendTo(bobReg.fromPort, ok));
    EXPECT_EQ(alice.Receive(), ok);
    EXPECT_FALSE(bob.ReceiveRaw(kQuiet));

    // A request from the server is routed by its To name.
    const std::string invite = bob.MakeRequest("OPTIONS", "server", "bob", "o1");
    ASSERT_TRUE(server.SendTo(aliceReg.fromPort, invite));
    EXPECT_EQ(bob.Receive(), invite);
}

TEST_F(EngineFixture, PlainSipAtTheListenPortIsTreatedAsFromTheServer)
{
    CTestTunnelUser alice(listenPort);
    const auto reg = Register(alice, "alice", "p1");
    ASSERT_TRUE(server.SendTo(listenPort, CStandInSipServer::MakeResponse(reg.bytes, "200 OK")));
    EXPECT_TRUE(alice.Receive());
}

// Every row is something hostile or unroutable; each is dropped cleanly and
// the tunnel still serves the next REGISTER.
TEST_F(EngineFixture, HostileAndUnroutableDatagramsAreDroppedAndTheTunnelGoesOn)
{
    CTestTunnelUser user(listenPort);
    const auto reg = Register(user, "dave", "h0");
    ASSERT_NE(reg.fromPort, 0);
    const int userSocket = reg.fromPort;

    enum class To { ListenPort, UserSocket };
    struct Row {
        const char *name;
        To to;
        std::string bytes;
    };
    const std::string noCallID = "REGISTER sip:x SIP/2.0\r\nFrom: <sip:dave@h>\r\nTo: <sip:dave@h>\r\n\r\n";
    const std::string noUser = "SIP/2.0 200 OK\r\nFrom: <tel:123>\r\nTo: <sip:dave@h>\r\nCall-ID: n1\r\n\r\n";
    const std::vector<Row> rows = {
        {"10-byte datagram", To::ListenPort, std::string(10, 'x')},
        {"16-byte envelope at the Listen Port", To::ListenPort, std::string(16, '\x7f')},
        {"16-byte envelope at a user socket", To::UserSocket, std::string(16, '\x7f')},
        {"17-byte envelope that opens to junk", To::ListenPort, std::string(17, '\x7f')},
        {"envelope of a request without Call-ID", To::ListenPort, CTestTunnelUser::Wrap(noCallID)},
        {"envelope of an empty text", To::ListenPort, CTestTunnelUser::Wrap("")},
        {"envelope of all zeros", To::ListenPort, CTestTunnelUser::Wrap(std::string(40, '\0'))},
        {"server response without user name", To::UserSocket, noUser},
        {"server request without Call-ID", To::UserSocket, "OPTIONS sip:dave@h SIP/2.0\r\nTo: <sip:dave@h>\r\n\r\n"},
        {"all-zero datagram", To::ListenPort, std::string(64, '\0')},
        {"plain SIP starting with CR LF", To::ListenPort, "\r\n" + noUser},
        {"lower-case version", To::ListenPort, "register sip:x sip/2.0\r\nCall-ID: l\r\n\r\n"},
        {"largest datagram of junk", To::ListenPort, std::string(CSocketListenUDP::kMaxDatagram, '\x55')},
        {"datagram one byte too long", To::ListenPort, std::string(CSocketListenUDP::kMaxDatagram + 1, '\x55')},
        {"envelope with a NUL inside the first line", To::ListenPort,
         CTestTunnelUser::Wrap(std::string("REGISTER \0 SIP/2.0\r\nCall-ID: z\r\n\r\n", 35))},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(user.SendRaw(row.to == To::ListenPort ? listenPort : userSocket, row.bytes));
        EXPECT_FALSE(server.ReceiveRaw(kQuiet));
        EXPECT_FALSE(user.ReceiveRaw(std::chrono::milliseconds(1)));
        EXPECT_TRUE(engine->IsRunning());

        const auto next = Register(user, "dave", std::string("after-") + row.name);
        EXPECT_EQ(next.fromPort, userSocket);
    }
}

// A drop of 10 bytes or fewer ends the draining of that wakeup; what was
// queued behind it is taken at the next one, not lost.
TEST_F(EngineFixture, DatagramQueuedBehindAShortOneIsNotLost)
{
    CTestTunnelUser user(listenPort);
    ASSERT_TRUE(user.SendRaw(listenPort, "0123456789"));
    ASSERT_TRUE(user.Send(user.MakeRegister("erin", "q1")));
    EXPECT_TRUE(server.Receive());
}

// Linux's FIONREAD reports one datagram, so the listening socket must drain
// until empty: one readiness call takes a whole burst.
TEST_F(EngineFixture, OneNotificationDrainsEveryWaitingDatagram)
{
    constexpr int kBurst = 40;
    CTestTunnelUser user(listenPort);
    for (int i = 0; i < kBurst; ++i)
        ASSERT_TRUE(user.Send(user.MakeRegister("frank", "burst-" + std::to_string(i))));
    // Loopback delivery is synchronous with the send, so all are queued now.
    engine->OnListenReceive();
    int arrived = 0;
    while (server.TryReceiveRaw())
        ++arrived;
    EXPECT_EQ(arrived, kBurst);
}

// A user that keeps sending keeps its route, and with it the local port at
// which the SIP server knows it, however many sweeps pass; a route with no
// request for a whole sweep period goes on the second sweep.
TEST_F(EngineFixture, BusyRoutesSurviveSweepsAndIdleOnesGoOnTheSecond)
{
    CTestTunnelUser user(listenPort);
    const auto reg = Register(user, "gina", "s1");
    ASSERT_NE(reg.fromPort, 0);
    const std::string ok = CStandInSipServer::MakeResponse(reg.bytes, "200 OK");
    for (int sweep = 0; sweep < 3; ++sweep) {
        SCOPED_TRACE(sweep);
        engine->OnTimer(CMainObject::kTimerUserRoutes);
        const auto again = Register(user, "gina", "s" + std::to_string(sweep + 2));
        EXPECT_EQ(again.fromPort, reg.fromPort) << "the same route, the same local port";
    }
    ASSERT_TRUE(server.SendTo(listenPort, ok));
    EXPECT_TRUE(user.Receive());

    engine->OnTimer(CMainObject::kTimerUserRoutes); // marks
    engine->OnTimer(CMainObject::kTimerUserRoutes); // removes
    ASSERT_TRUE(server.SendTo(listenPort, ok));
    EXPECT_FALSE(user.ReceiveRaw(kQuiet));

    // The next request creates a fresh route that works again.
    const auto fresh = Register(user, "gina", "s9");
    ASSERT_NE(fresh.fromPort, 0);
    ASSERT_TRUE(server.Answer(fresh, "200 OK"));
    EXPECT_TRUE(user.Receive());
}

TEST_F(EngineFixture, RestartDiscardsRoutesButKeepsTheSettingsFields)
{
    CTestTunnelUser user(listenPort);
    const auto reg = Register(user, "hank", "r1");
    ASSERT_NE(reg.fromPort, 0);

    const int port = listenPort;
    ASSERT_EQ(engine->Start("127.0.0.1", port, "127.0.0.1", server.Port()), 1);
    EXPECT_EQ(engine->listenPort, port);
    ASSERT_TRUE(server.SendTo(port, CStandInSipServer::MakeResponse(reg.bytes, "200 OK")));
    EXPECT_FALSE(user.ReceiveRaw(kQuiet));
    // The old per-user socket is closed with the old router.
    ASSERT_TRUE(server.SendTo(reg.fromPort, CStandInSipServer::MakeResponse(reg.bytes, "200 OK")));
    EXPECT_FALSE(user.ReceiveRaw(kQuiet));
}

// Datagrams still queued on per-user sockets while the router closes them
// must find no intake (the sanitizers would catch a released one).
TEST_F(EngineFixture, StopWithTrafficQueuedOnEverySocketDropsIt)
{
    std::vector<std::unique_ptr<CTestTunnelUser>> users;
    std::vector<CTestUdpSocket::Datagram> regs;
    for (int i = 0; i < 5; ++i) {
        users.push_back(NewUser());
        regs.push_back(Register(*users.back(), "user" + std::to_string(i), "t" + std::to_string(i)));
        ASSERT_NE(regs.back().fromPort, 0);
    }
    for (const auto &reg : regs) {
        ASSERT_TRUE(server.Answer(reg, "200 OK"));
        ASSERT_TRUE(users[0]->Send(users[0]->MakeRegister("user0", "late")));
    }
    EXPECT_EQ(engine->Stop(), 1);
    EXPECT_FALSE(engine->IsRunning());
    CTestLoop::PumpFor(kQuiet);
    for (const auto &user : users)
        EXPECT_FALSE(user->TryReceiveRaw());
    engine.reset();
    EXPECT_EQ(g_pMainObject, nullptr);
}

} // namespace
