// Headless mode with several workers, the real program throughout: every
// source address reaches one worker across many requests (the one the shared
// port's hash names), a worker killed outright is replaced while the others
// keep serving their users, and SIGTERM stops them all with status 0.
#include "HeadlessFixture.h"
#include "HttpProbe.h"

#include "mock/SampleSip.h"
#include "mock/StandInSipServer.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"
#include "net/ReusePortGroup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 3;
constexpr int kRequestsPerUser = 4;
constexpr int kMaxExtraUsers = 64;
// A new worker must serve within this long of its predecessor's death.
constexpr auto kReplaced = std::chrono::seconds(5);

// Tunnel users from addresses across 127.0.0.0/8, several behind one address
// as behind a NAT; ports are the system's choice.
const std::vector<const char *> kSources = {
    "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2",   "127.0.0.3",
    "127.0.1.1", "127.1.0.1", "127.9.8.7", "127.9.8.7", "127.200.1.9", "127.255.255.254",
};

class WorkersTest : public HeadlessTest {
protected:
    struct User {
        std::string name;
        std::unique_ptr<CTestTunnelUser> peer;
        int worker = 0;            // where the shared port's hash sends it
        std::set<int> serverPorts; // the per-user sockets it reached the SIP server from
    };

    bool StartWorkers(int count)
    {
        // A port found free may be taken by a busy host before the group
        // binds it: a few tries with fresh ports.
        for (int attempt = 0; attempt < 3; ++attempt) {
            listenPort_ = CTestLoop::FreeUdpPort();
            metricsPort_ = FreeTcpPort();
            // A Listen IP on loopback: relays send to loopback peers only then.
            if (StartRunning({"--headless", "--workers", QString::number(count), "--listen-ip", "127.0.0.1",
                              "--listen-port", QString::number(listenPort_), "--remote-ip", "127.0.0.1",
                              "--remote-port", QString::number(server_.Port()), "--metrics",
                              "127.0.0.1:" + QString::number(metricsPort_)}))
                return true;
            if (WaitForExit() < 0 || err_.find("in use") == std::string::npos)
                return false;
        }
        return false;
    }

    // The users of the table, then more behind 127.0.0.1 until every worker
    // has some, so that every worker's share is checked.
    void MakeUsers(int count)
    {
        std::set<int> covered;
        const auto add = [&](const char *ip) {
            User user;
            user.name = "w" + std::to_string(users_.size());
            user.peer = std::make_unique<CTestTunnelUser>(listenPort_, ip);
            in_addr address{};
            inet_pton(AF_INET, ip, &address);
            user.worker = CReusePortGroup::Pick(address.s_addr, user.peer->Port(), count);
            covered.insert(user.worker);
            users_.push_back(std::move(user));
        };
        for (const char *source : kSources)
            add(source);
        for (int extra = 0; extra < kMaxExtraUsers && static_cast<int>(covered.size()) < count; ++extra)
            add("127.0.0.1");
    }

    // One REGISTER round trip; records the per-user socket it arrived from.
    ::testing::AssertionResult Register(User &user, int cseq)
    {
        const std::string reg = user.peer->MakeRegister(user.name, "reg-" + user.name, cseq);
        if (!user.peer->Send(reg))
            return ::testing::AssertionFailure() << "not sent";
        const auto atServer = server_.Receive();
        if (!atServer || atServer->bytes != reg)
            return ::testing::AssertionFailure() << "the REGISTER did not reach the SIP server";
        user.serverPorts.insert(atServer->fromPort);
        server_.Answer(*atServer, "200 OK");
        if (!user.peer->Receive())
            return ::testing::AssertionFailure() << "no 200 OK came back";
        return ::testing::AssertionSuccess();
    }

    std::map<std::string, double> Metrics()
    {
        const auto answer = HttpGet(metricsPort_, "/metrics");
        return answer ? Samples(answer->body) : std::map<std::string, double>{};
    }

    // The pid the supervisor's latest "worker N (pid P) serves" line names.
    pid_t ServingPid(int worker)
    {
        const std::string prefix = "worker " + std::to_string(worker) + " (pid ";
        pid_t pid = -1;
        for (size_t at = err_.find(prefix); at != std::string::npos; at = err_.find(prefix, at + 1)) {
            const size_t close = err_.find(") serves", at);
            if (close != std::string::npos && close < err_.find('\n', at))
                pid = std::stoi(err_.substr(at + prefix.size(), close - at - prefix.size()));
        }
        return pid;
    }

    std::vector<pid_t> Children() const
    {
        const auto pid = std::to_string(process_.processId());
        std::ifstream file("/proc/" + pid + "/task/" + pid + "/children");
        std::vector<pid_t> children;
        for (pid_t child; file >> child;)
            children.push_back(child);
        return children;
    }

    int listenPort_ = 0;
    int metricsPort_ = 0;
    CStandInSipServer server_;
    std::vector<User> users_;
};

TEST_F(WorkersTest, EverySourceReachesOneWorkerAcrossManyRequests)
{
    ASSERT_TRUE(StartWorkers(kWorkers)) << err_;
    EXPECT_EQ(Children().size(), static_cast<size_t>(kWorkers));
    MakeUsers(kWorkers);
    for (int cseq = 1; cseq <= kRequestsPerUser; ++cseq)
        for (User &user : users_)
            ASSERT_TRUE(Register(user, cseq)) << user.name;

    // One route, so one per-user socket, per user: no request went elsewhere.
    std::vector<int> expected(kWorkers);
    for (const User &user : users_) {
        EXPECT_EQ(user.serverPorts.size(), 1u) << user.name;
        ++expected[static_cast<size_t>(user.worker)];
    }
    // And each worker holds the users the hash names, counted by the workers.
    ASSERT_TRUE(
        CTestLoop::PumpUntil([&] { return Metrics()["sip_tunnel_users"] == static_cast<double>(users_.size()); },
                             std::chrono::milliseconds(3000)));
    const auto metrics = Metrics();
    for (int i = 0; i < kWorkers; ++i)
        EXPECT_EQ(metrics.at("sip_tunnel_worker_users{worker=\"" + std::to_string(i) + "\"}"),
                  expected[static_cast<size_t>(i)])
            << "worker " << i;
    EXPECT_EQ(metrics.at("sip_tunnel_workers"), kWorkers);
    EXPECT_EQ(metrics.at("sip_tunnel_sip_messages_total{direction=\"from_user\"}"),
              static_cast<double>(users_.size() * kRequestsPerUser));
}

TEST_F(WorkersTest, CallsOnTwoWorkersGetRelaysOfTheirOwnFromTheOneRange)
{
    ASSERT_TRUE(StartWorkers(2)) << err_;
    MakeUsers(2);
    // A user of each worker. Both calls start within the same second, when
    // both workers draw the same ports: the second to bind must find the
    // first's port taken and go on to its next draw.
    std::vector<User *> callers;
    for (const int worker : {0, 1})
        for (User &user : users_)
            if (user.worker == worker) {
                callers.push_back(&user);
                break;
            }
    ASSERT_EQ(callers.size(), 2u);
    struct Media {
        CTestUdpSocket user;
        CTestUdpSocket far;
        int relayPort = 0;
    };
    std::map<std::string, std::unique_ptr<Media>> media;
    for (User *caller : callers) {
        ASSERT_TRUE(Register(*caller, 1)) << caller->name;
        media[caller->name] = std::make_unique<Media>();
    }
    for (User *caller : callers)
        ASSERT_TRUE(caller->peer->Send(
            samplesip::WithBody(caller->peer->MakeRequest("INVITE", caller->name, "far", "call-" + caller->name),
                                samplesip::AudioSdp("127.0.0.1", media[caller->name]->user.Port()))));
    for (size_t i = 0; i < callers.size(); ++i) {
        const auto invite = server_.Receive();
        ASSERT_TRUE(invite);
        std::string name;
        for (const User *caller : callers)
            if (invite->bytes.find("Call-ID: call-" + caller->name + "\r\n") != std::string::npos)
                name = caller->name;
        ASSERT_EQ(media.count(name), 1u) << invite->bytes;
        const size_t audio = invite->bytes.find("m=audio ");
        ASSERT_NE(audio, std::string::npos);
        media[name]->relayPort = std::stoi(invite->bytes.substr(audio + 8));
        ASSERT_TRUE(server_.SendTo(invite->fromPort,
                                   samplesip::WithBody(CStandInSipServer::MakeResponse(invite->bytes, "200 OK"),
                                                       samplesip::AudioSdp("127.0.0.1", media[name]->far.Port()))));
    }
    for (User *caller : callers)
        ASSERT_TRUE(caller->peer->Receive()) << caller->name;
    EXPECT_NE(media[callers[0]->name]->relayPort, media[callers[1]->name]->relayPort);

    // Each worker's relay carries its own call both ways.
    for (const auto &[name, legs] : media) {
        SCOPED_TRACE(name);
        ASSERT_GT(legs->relayPort, 0);
        std::string packet(172, name.back());
        packet[0] = '\x80';
        ASSERT_TRUE(legs->user.SendRaw(legs->relayPort, CTestTunnelUser::WrapRTP(packet)));
        EXPECT_EQ(legs->far.ReceiveBytes(), packet);
        ASSERT_TRUE(legs->far.SendRaw(legs->relayPort, packet));
        const auto back = legs->user.ReceiveBytes();
        ASSERT_TRUE(back);
        EXPECT_EQ(CTestTunnelUser::OpenRTP(*back), packet);
    }
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return Metrics()["sip_tunnel_relays"] == 2; }));
    EXPECT_EQ(Metrics()["sip_tunnel_relay_port_failures_total"], 0);
}

TEST_F(WorkersTest, AKilledWorkerIsReplacedWhileTheOthersKeepTheirUsers)
{
    ASSERT_TRUE(StartWorkers(kWorkers)) << err_;
    MakeUsers(kWorkers);
    for (User &user : users_)
        ASSERT_TRUE(Register(user, 1)) << user.name;
    std::map<std::string, int> routeBefore;
    for (const User &user : users_)
        routeBefore[user.name] = *user.serverPorts.begin();

    constexpr int kVictim = 1;
    const pid_t victim = ServingPid(kVictim);
    ASSERT_GT(victim, 0) << err_;
    const auto killed = Clock::now();
    ASSERT_EQ(kill(victim, SIGKILL), 0);

    // The others serve on, each user through the route it had.
    for (User &user : users_) {
        if (user.worker == kVictim)
            continue;
        user.serverPorts.clear();
        ASSERT_TRUE(Register(user, 2)) << user.name;
        EXPECT_EQ(*user.serverPorts.begin(), routeBefore[user.name]) << user.name;
    }
    // A new worker serves in the dead one's place, within the bound.
    while (Clock::now() - killed < kReplaced && (ServingPid(kVictim) == victim || ServingPid(kVictim) < 0)) {
        process_.waitForReadyRead(50);
        err_ += process_.readAllStandardError().toStdString();
    }
    ASSERT_NE(ServingPid(kVictim), victim) << err_;
    EXPECT_LT(Clock::now() - killed, kReplaced);
    // Its users come back with their next REGISTER, on a new route.
    int moved = 0;
    for (User &user : users_) {
        if (user.worker != kVictim)
            continue;
        user.serverPorts.clear();
        ASSERT_TRUE(Register(user, 2)) << user.name;
        EXPECT_NE(*user.serverPorts.begin(), routeBefore[user.name]) << user.name;
        ++moved;
    }
    EXPECT_GT(moved, 0) << "no user of the killed worker in the table";
    EXPECT_NE(err_.find("worker 1 (pid " + std::to_string(victim) + ") was killed by SIGKILL"), std::string::npos)
        << err_;
    EXPECT_NE(err_.find("starting worker 1 again"), std::string::npos) << err_;
    EXPECT_EQ(Metrics()["sip_tunnel_worker_restarts_total"], 1);
}

TEST_F(WorkersTest, TermToTheSupervisorStopsEveryWorkerWithStatusZero)
{
    ASSERT_TRUE(StartWorkers(2)) << err_;
    const std::vector<pid_t> workers = Children();
    ASSERT_EQ(workers.size(), 2u);
    EXPECT_EQ(StopWith(SIGTERM), 0) << err_;
    for (const pid_t worker : workers)
        EXPECT_NE(kill(worker, 0), 0) << "worker " << worker << " outlived its supervisor";
    EXPECT_NE(err_.find("worker 0 (pid " + std::to_string(workers[0]) + ") exited with status 0"), std::string::npos)
        << err_;
}

TEST_F(WorkersTest, OneWorkerIsOneProcess)
{
    ASSERT_TRUE(StartRunning({"--headless", "--listen-port", QString::number(CTestLoop::FreeUdpPort()), "--remote-ip",
                              "127.0.0.1", "--remote-port", QString::number(server_.Port())}));
    CTestLoop::PumpFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(Children().empty());
    EXPECT_EQ(err_.find("worker"), std::string::npos) << err_;
    EXPECT_EQ(StopWith(SIGTERM), 0);
}

} // namespace
