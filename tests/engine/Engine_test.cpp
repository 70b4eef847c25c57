// The engine's life: start, failed start, stop, restart, timers and rates.
#include "EngineFixture.h"

#include "engine/TaskWnd.h"
#include "net/ProcessLimits.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

// The fixture records each operator message as caption, ": ", then text, so this is the whole line
// a failed bind must leave.
constexpr const char *kPortMessage = "Quorvel SIP Server SDK: Listen IP or Listen Port is not valid";

// Holds a UDP port on every interface so the engine cannot bind it.
class PortBlocker {
public:
    PortBlocker()
    {
        // Binding port 0 on every interface lets the kernel choose a free port, and getsockname
        // reads back which one; the port stays held until the destructor closes fd_.
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof local;
        bind(fd_, reinterpret_cast<const sockaddr *>(&local), sizeof local);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~PortBlocker() { close(fd_); }
    // Copying is deleted because two copies would both close the same descriptor.
    PortBlocker(const PortBlocker &) = delete;
    PortBlocker &operator=(const PortBlocker &) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The state both a failed Start and Stop must leave: no crypt or router objects, the listen socket
// closed and the task window gone.
void ExpectStopped(const CMainObject &engine)
{
    EXPECT_FALSE(engine.IsRunning());
    EXPECT_EQ(engine.crypt, nullptr);
    EXPECT_EQ(engine.router, nullptr);
    EXPECT_FALSE(engine.listenSocket->IsOpen());
    EXPECT_FALSE(engine.taskWnd->IsCreated());
}

TEST_F(EngineFixture, RunningEngineListensOnEveryInterfaceWithItsParts)
{
    EXPECT_TRUE(engine->IsRunning());
    EXPECT_NE(engine->router, nullptr);
    EXPECT_TRUE(engine->taskWnd->IsCreated());
    EXPECT_EQ(engine->listenSocket->LocalPort(), listenPort);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(engine->listenSocket->Descriptor(), reinterpret_cast<sockaddr *>(&bound), &length), 0);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(engine->listenIp, "127.0.0.1");
    EXPECT_EQ(engine->remotePort, server.Port());
    EXPECT_EQ(g_pMainObject, engine.get());
}

TEST_F(EngineFixture, StartOnATakenPortFailsWithTheMessageAndLeavesTheEngineStopped)
{
    PortBlocker blocker;
    // Start returns 0 on failure and 1 on success, as StartEngine expects.
    EXPECT_EQ(engine->Start("127.0.0.1", blocker.Port(), "127.0.0.1", server.Port()), 0);
    EXPECT_EQ(messages, std::vector<std::string>{kPortMessage});
    ExpectStopped(*engine);
    // The failed attempt's values stay, as the operator gave them.
    EXPECT_EQ(engine->listenPort, blocker.Port());

    // And Start may simply be called again.
    EXPECT_TRUE(StartEngine());
    // A new user reaching the server after the restart shows that the second Start relays again.
    CTestTunnelUser user(listenPort);
    EXPECT_NE(Register(user, "ivy", "again").fromPort, 0);
}

TEST_F(EngineFixture, StopIsIdempotentAndKeepsAddressesAndRates)
{
    // One rate tick turns these counters into rates before Stop, so the later checks for 300 and
    // 400 show that Stop keeps the last rates.
    g_bytesSent = 300;
    g_bytesReceived = 400;
    engine->OnTimer(CMainObject::kTimerRates);
    EXPECT_EQ(engine->Stop(), 1);
    ExpectStopped(*engine);
    // A second Stop must also return 1 and leave the same stopped state.
    EXPECT_EQ(engine->Stop(), 1);
    ExpectStopped(*engine);
    EXPECT_EQ(engine->listenPort, listenPort);
    EXPECT_EQ(engine->remoteIp, "127.0.0.1");
    EXPECT_EQ(engine->GetOutboundRate(), 300);
    EXPECT_EQ(engine->GetInboundRate(), 400);
    // Nothing answers at the Listen Port any more.
    CTestTunnelUser user(listenPort);
    ASSERT_TRUE(user.Send(user.MakeRegister("jack", "x")));
    EXPECT_FALSE(server.ReceiveRaw(kQuiet));
}

TEST_F(EngineFixture, RateTimerMovesTheCountersIntoTheRatesAndOtherIdsAreIgnored)
{
    g_bytesSent = 1234;
    g_bytesReceived = 5678;
    // Neither 999 nor 103 is kTimerRates, so the rates stay at 0 and the counters keep their
    // bytes.
    engine->OnTimer(999);
    engine->OnTimer(103);
    EXPECT_EQ(engine->GetOutboundRate(), 0);
    EXPECT_EQ(g_bytesSent, 1234);

    // The rate tick copies each counter into its rate and zeroes the counter: 1234 becomes the
    // outbound rate and g_bytesSent becomes 0.
    engine->OnTimer(CMainObject::kTimerRates);
    EXPECT_EQ(engine->GetOutboundRate(), 1234);
    EXPECT_EQ(engine->GetInboundRate(), 5678);
    EXPECT_EQ(g_bytesSent, 0);
    EXPECT_EQ(g_bytesReceived, 0);
    // The sweeps run without harm on an empty engine.
    engine->OnTimer(CMainObject::kTimerUserRoutes);
    engine->OnTimer(CMainObject::kTimerIdleMedia);
}

// The one-second timer is armed by Start on the real event loop, and ends
// with Stop.
TEST_F(EngineFixture, RateTimerTicksWhileRunningOnly)
{
    // The first tick may come up to a second after Start, so 2.5 s leaves room for two.
    constexpr std::chrono::milliseconds kTwoTicks{2500};
    g_bytesSent = 77;
    EXPECT_TRUE(CTestLoop::PumpUntil([&] { return engine->GetOutboundRate() == 77; }, kTwoTicks));

    engine->Stop();
    g_bytesSent = 88;
    // 1.3 s is longer than one tick, so a rate still at 77 shows the timer stopped with Stop.
    CTestLoop::PumpFor(std::chrono::milliseconds(1300));
    EXPECT_EQ(engine->GetOutboundRate(), 77);
    // The global is reset so later tests do not start with these bytes counted.
    g_bytesSent = 0;
}

TEST_F(EngineFixture, ListenPortIsTakenByItsLow16Bits)
{
    const int port = listenPort;
    // port + 65536 has the same low 16 bits as port: the socket binds port, while listenPort keeps
    // the full value as given.
    ASSERT_EQ(engine->Start("127.0.0.1", port + 65536, "127.0.0.1", server.Port()), 1);
    EXPECT_EQ(engine->listenSocket->LocalPort(), port);
    EXPECT_EQ(engine->listenPort, port + 65536);
}

TEST(EngineLifetime, DestructionClearsTheGlobalAndLeavesNoRegistration)
{
    int fd = -1;
    {
        CMainObject engine;
        EXPECT_EQ(g_pMainObject, &engine);
        EXPECT_EQ(engine.diagnostic, 0);
        // Up to five tries, because another test may take the probed port; empty addresses and
        // remote port 5060 are enough to start.
        for (int i = 0; i < 5 && engine.Start("", CTestLoop::FreeUdpPort(), "", 5060) == 0; ++i) {
        }
        ASSERT_TRUE(engine.IsRunning());
        fd = engine.listenSocket->Descriptor();
        EXPECT_TRUE(CDispatcher::Instance().IsWatched(fd));
    }
    EXPECT_EQ(g_pMainObject, nullptr);
    // Destroying the engine must also remove its listen descriptor from the dispatcher.
    EXPECT_FALSE(CDispatcher::Instance().IsWatched(fd));
}

} // namespace

namespace {

TEST(ProcessLimits, SoftOpenFileLimitIsRaisedToTheHardOne)
{
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // Start low so that raising shows.
    rlimit lowered = before;
    // The soft limit is lowered to at most 256 while the hard limit is kept, so RaiseOpenFileLimit
    // has room to raise it.
    lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    const uint64_t now = CProcessLimits::RaiseOpenFileLimit();
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(now, after.rlim_cur);
    // With a finite hard limit the soft limit must reach it exactly; with an infinite one, the
    // test checks only that it rose above 256.
    if (before.rlim_max != RLIM_INFINITY)
        EXPECT_EQ(after.rlim_cur, before.rlim_max);
    else
        EXPECT_GT(after.rlim_cur, 256u);
}

} // namespace
