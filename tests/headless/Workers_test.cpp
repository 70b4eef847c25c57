// Headless mode with several workers, the real program throughout: every
// source address reaches one worker across many requests (the one the shared
// port's hash names), the metrics add up every worker's counts, relay ports
// come from each worker's own share of the range, a worker killed outright
// is replaced while the others keep serving their users, GET /calls lists
// every worker's calls, hang-up signals never kill a starting worker, and
// SIGTERM stops them all with status 0.
#include "HeadlessFixture.h"
#include "HttpProbe.h"

#include "mock/HepDecoder.h"
#include "mock/SampleSip.h"
#include "mock/StandInSipServer.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"
#include "net/ReusePortGroup.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

    bool StartWorkers(int count, const QStringList &more = {})
    {
        // A port found free may be taken by a busy host before the group
        // binds it: a few tries with fresh ports.
        for (int attempt = 0; attempt < 3; ++attempt) {
            listenPort_ = CTestLoop::FreeUdpPort();
            metricsPort_ = FreeTcpPort();
            // A Listen IP on loopback: relays send to loopback peers only then.
            const QStringList args = {"--headless",
                                      "--workers",
                                      QString::number(count),
                                      "--listen-ip",
                                      "127.0.0.1",
                                      "--listen-port",
                                      QString::number(listenPort_),
                                      "--remote-ip",
                                      "127.0.0.1",
                                      "--remote-port",
                                      QString::number(server_.Port()),
                                      "--metrics",
                                      "127.0.0.1:" + QString::number(metricsPort_)};
            if (StartRunning(args + more))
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

    // The descriptors of a process that point at what target names ("io_uring").
    static int DescriptorsOn(pid_t pid, const std::string &target)
    {
        int count = 0;
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
            const auto link = std::filesystem::read_symlink(entry.path(), error);
            count += !error && link.string().find(target) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    static std::string ProcFile(pid_t pid, const char *name)
    {
        std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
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

    // The send and receive figures are the workers' sums too: every REGISTER
    // and every answer was read by a worker and sent by one. The supervisor
    // itself sends nothing, and no scrape gives it a ring of its own.
    const double exchanges = static_cast<double>(users_.size() * kRequestsPerUser);
    EXPECT_GE(metrics.at("sip_tunnel_datagrams_received_total"), 2 * exchanges);
    EXPECT_GE(metrics.at("sip_tunnel_datagrams_sent_total"), 2 * exchanges);
    EXPECT_GT(metrics.at("sip_tunnel_receive_calls_total"), 0);
    EXPECT_GT(metrics.at("sip_tunnel_send_calls_total"), 0);
    EXPECT_EQ(metrics.at("sip_tunnel_descriptor_failures_total"), 0);
    double methods = 0;
    for (const auto &[name, value] : metrics)
        methods += name.starts_with("sip_tunnel_send_method_info{") ? value : 0;
    EXPECT_EQ(methods, kWorkers) << "one send method per worker";
    EXPECT_EQ(DescriptorsOn(static_cast<pid_t>(process_.processId()), "io_uring"), 0);

    // Each worker tells ps and pgrep -f which one it is.
    for (int i = 0; i < kWorkers; ++i) {
        const pid_t pid = ServingPid(i);
        ASSERT_GT(pid, 0) << err_;
        const std::string name = "sip-tunnel-server: worker " + std::to_string(i);
        EXPECT_EQ(ProcFile(pid, "cmdline").rfind(name + '\0', 0), 0u) << ProcFile(pid, "cmdline");
        EXPECT_EQ(ProcFile(pid, "comm"), "sip-tunnel-serv\n");
        QProcess pgrep;
        pgrep.start("pgrep", {"-f", QString::fromStdString("^" + name + " ")});
        ASSERT_TRUE(pgrep.waitForFinished(kWaitMs));
        const std::string found = "\n" + pgrep.readAllStandardOutput().toStdString();
        EXPECT_NE(found.find("\n" + std::to_string(pid) + "\n"), std::string::npos) << name << ":" << found;
    }
}

TEST_F(WorkersTest, EachWorkerDrawsRelayPortsFromItsOwnShareOfTheRange)
{
    // Four even ports for two workers: (port / 2) mod 2 names a port's worker,
    // so each has two.
    const int first = CTestLoop::FreeUdpPortRange(8);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(StartWorkers(2, {"--media-ports", QString("%1-%2").arg(first).arg(first + 7)})) << err_;
    MakeUsers(2);
    std::array<User *, 2> callers{};
    for (User &user : users_)
        if (callers[static_cast<size_t>(user.worker)] == nullptr)
            callers[static_cast<size_t>(user.worker)] = &user;
    ASSERT_TRUE(callers[0] != nullptr && callers[1] != nullptr);
    for (User *caller : callers)
        ASSERT_TRUE(Register(*caller, 1)) << caller->name;

    // Worker 0's user places three calls, worker 1's one: the third of
    // worker 0 finds its share full and goes on without a relay (port 0),
    // though worker 1 has a port free; no call ever tries a port of the
    // other worker.
    struct Call {
        int worker;
        std::string id;
        CTestUdpSocket user;
        CTestUdpSocket far;
        int relayPort = -1;
    };
    std::vector<std::unique_ptr<Call>> calls;
    for (const auto &[worker, id] :
         std::vector<std::pair<int, std::string>>{{0, "0a"}, {1, "1a"}, {0, "0b"}, {0, "0c"}}) {
        calls.push_back(std::make_unique<Call>());
        Call &call = *calls.back();
        call.worker = worker;
        call.id = "call-" + id;
        User &caller = *callers[static_cast<size_t>(worker)];
        ASSERT_TRUE(
            caller.peer->Send(samplesip::WithBody(caller.peer->MakeRequest("INVITE", caller.name, "far", call.id),
                                                  samplesip::AudioSdp("127.0.0.1", call.user.Port()))));
        const auto invite = server_.Receive();
        ASSERT_TRUE(invite) << call.id;
        const size_t audio = invite->bytes.find("m=audio ");
        ASSERT_NE(audio, std::string::npos) << invite->bytes;
        call.relayPort = std::stoi(invite->bytes.substr(audio + 8));
        ASSERT_TRUE(server_.SendTo(invite->fromPort,
                                   samplesip::WithBody(CStandInSipServer::MakeResponse(invite->bytes, "200 OK"),
                                                       samplesip::AudioSdp("127.0.0.1", call.far.Port()))));
        ASSERT_TRUE(caller.peer->Receive()) << call.id;
    }
    std::set<int> ports;
    for (const auto &call : calls) {
        SCOPED_TRACE(call->id);
        if (call->id == "call-0c") {
            EXPECT_EQ(call->relayPort, 0);
            continue;
        }
        EXPECT_GE(call->relayPort, first);
        EXPECT_LE(call->relayPort, first + 7);
        EXPECT_EQ(call->relayPort % 2, 0);
        EXPECT_EQ(call->relayPort / 2 % 2, call->worker) << call->relayPort << " is not in its worker's share";
        EXPECT_TRUE(ports.insert(call->relayPort).second);
    }
    // call-0c failed twice: its INVITE's SDP, and its answer's, which tries
    // for a port again since a relay that could not open is not kept.
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return Metrics()["sip_tunnel_relay_port_failures_total"] == 2; }, 3000ms));

    // The other worker's relay carries its call both ways.
    const Call &call = *calls[1];
    std::string packet(172, 'x');
    packet[0] = '\x80';
    ASSERT_TRUE(call.user.SendRaw(call.relayPort, CTestTunnelUser::WrapRTP(packet)));
    EXPECT_EQ(call.far.ReceiveBytes(), packet);
    ASSERT_TRUE(call.far.SendRaw(call.relayPort, packet));
    const auto back = call.user.ReceiveBytes();
    ASSERT_TRUE(back);
    EXPECT_EQ(CTestTunnelUser::OpenRTP(*back), packet);
}

// GET /calls at the supervisor answers every worker's live calls as whole
// records with their figures so far, the way one engine does; at the stop,
// both workers append their calls' records to the one file, a whole line
// each.
TEST_F(WorkersTest, TheSupervisorsCallsListEveryWorkersCallsAndTheirRecordsShareOneFile)
{
    ASSERT_TRUE(StartWorkers(2, {"--call-records", WorkFile("calls.jsonl")})) << err_;
    MakeUsers(2);
    std::array<User *, 2> callers{};
    for (User &user : users_)
        if (callers[static_cast<size_t>(user.worker)] == nullptr)
            callers[static_cast<size_t>(user.worker)] = &user;
    ASSERT_TRUE(callers[0] != nullptr && callers[1] != nullptr);

    // A call on each worker, with packets each way in counts of its own.
    struct Call {
        std::string id;
        int toFar;
        int toUser;
        CTestUdpSocket user{};
        CTestUdpSocket far{};
    };
    std::array<Call, 2> calls{Call{"call-on-0", 5, 3}, Call{"call-on-1", 4, 6}};
    for (size_t worker = 0; worker < 2; ++worker) {
        User &caller = *callers[worker];
        Call &call = calls[worker];
        SCOPED_TRACE(call.id);
        ASSERT_TRUE(Register(caller, 1));
        ASSERT_TRUE(
            caller.peer->Send(samplesip::WithBody(caller.peer->MakeRequest("INVITE", caller.name, "far", call.id),
                                                  samplesip::AudioSdp("127.0.0.1", call.user.Port()))));
        const auto invite = server_.Receive();
        ASSERT_TRUE(invite);
        const size_t audio = invite->bytes.find("m=audio ");
        ASSERT_NE(audio, std::string::npos) << invite->bytes;
        const int relayPort = std::stoi(invite->bytes.substr(audio + 8));
        ASSERT_TRUE(server_.SendTo(invite->fromPort,
                                   samplesip::WithBody(CStandInSipServer::MakeResponse(invite->bytes, "200 OK"),
                                                       samplesip::AudioSdp("127.0.0.1", call.far.Port()))));
        ASSERT_TRUE(caller.peer->Receive());
        for (int i = 0; i < call.toFar; ++i) {
            ASSERT_TRUE(call.user.SendRaw(relayPort, CTestTunnelUser::WrapRTP(samplesip::NumberedRtp(i, 'u'))));
            ASSERT_TRUE(call.far.ReceiveBytes());
        }
        for (int i = 0; i < call.toUser; ++i) {
            ASSERT_TRUE(call.far.SendRaw(relayPort, samplesip::NumberedRtp(i, 'f')));
            ASSERT_TRUE(call.user.ReceiveBytes());
        }
    }

    // Each worker sends its calls once a second: the list has both soon.
    QJsonArray live;
    const auto both = [&] {
        const auto answer = HttpGet(metricsPort_, "/calls");
        if (!answer)
            return false;
        live = QJsonDocument::fromJson(QByteArray::fromStdString(answer->body)).array();
        int matched = 0;
        for (const QJsonValue &value : live)
            for (const Call &call : calls)
                matched += value["call_id"].toString().toStdString() == call.id &&
                                   value["from_user"]["packets"].toInt() == call.toFar &&
                                   value["to_user"]["packets"].toInt() == call.toUser
                               ? 1
                               : 0;
        return matched == 2;
    };
    ASSERT_TRUE(CTestLoop::PumpUntil(both, 5000ms)) << QJsonDocument(live).toJson().toStdString();
    EXPECT_EQ(live.size(), 2);
    for (const QJsonValue &value : live) {
        EXPECT_TRUE(value["reason"].isNull());
        EXPECT_TRUE(value["answered"].isString());
        EXPECT_EQ(value["from_user"]["lost"].toInt(-1), 0);
    }

    // Both workers write their live calls' records at the stop, to one file.
    EXPECT_EQ(StopWith(SIGTERM), 0) << err_;
    QFile file(WorkFile("calls.jsonl"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.endsWith('\n'));
    std::set<std::string> ended;
    for (const QByteArray &line : text.trimmed().split('\n')) {
        QJsonParseError error;
        const QJsonObject record = QJsonDocument::fromJson(line, &error).object();
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        EXPECT_EQ(record["reason"].toString(), "server_stop");
        ended.insert(record["call_id"].toString().toStdString());
    }
    EXPECT_EQ(ended, (std::set<std::string>{"call-on-0", "call-on-1"})) << text.toStdString();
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

// The supervisor passes every SIGHUP on at once, to workers that are still
// starting too: none of them may die of it before it handles it.
TEST_F(WorkersTest, HangUpsWhileWorkersStartKillNoWorker)
{
    listenPort_ = CTestLoop::FreeUdpPort();
    process_.setProcessEnvironment(env_);
    process_.start(program_, {"--headless", "--workers", "2", "--listen-ip", "127.0.0.1", "--listen-port",
                              QString::number(listenPort_), "--remote-ip", "127.0.0.1", "--remote-port",
                              QString::number(server_.Port()), "--metrics",
                              "127.0.0.1:" + QString::number(metricsPort_ = FreeTcpPort())});
    ASSERT_TRUE(process_.waitForStarted(kWaitMs));
    const auto supervisor = static_cast<pid_t>(process_.processId());
    // The supervisor's own handler first: until it is in place, a SIGHUP
    // ends the supervisor by its default action, as any program's.
    const auto catchesHangUp = [&] {
        const std::string status = ProcFile(supervisor, "status");
        const size_t at = status.find("SigCgt:\t");
        return at != std::string::npos && (std::stoull(status.substr(at + 8, 16), nullptr, 16) & 1u) != 0;
    };
    ASSERT_TRUE(CTestLoop::PumpUntil(catchesHangUp, 10000ms));

    // A SIGHUP every 5 ms while both workers start, and while one killed
    // outright is started again; bounded in time.
    const auto flood = [&](const std::function<bool()> &until) {
        const auto deadline = Clock::now() + 15s;
        while (!until() && Clock::now() < deadline && process_.state() == QProcess::Running) {
            kill(supervisor, SIGHUP);
            process_.waitForReadyRead(5);
            out_ += process_.readAllStandardOutput().toStdString();
            err_ += process_.readAllStandardError().toStdString();
        }
        return until();
    };
    ASSERT_TRUE(flood([&] { return out_.find(kRunning) != std::string::npos; })) << err_;
    const pid_t victim = ServingPid(1);
    ASSERT_GT(victim, 0);
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    ASSERT_TRUE(flood([&] { return ServingPid(1) != victim && ServingPid(1) > 0; })) << err_;
    EXPECT_EQ(err_.find("by SIGHUP"), std::string::npos) << err_;
    EXPECT_EQ(Metrics()["sip_tunnel_worker_restarts_total"], 1);
    EXPECT_EQ(Metrics()["sip_tunnel_workers"], 2);
}

// A worker out of descriptors counts its failures, and the supervisor's
// metrics show them.
TEST_F(WorkersTest, AWorkersDescriptorFailuresReachTheMetrics)
{
    // One relay port for each worker.
    const int first = CTestLoop::FreeUdpPortRange(4);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(StartWorkers(2, {"--media-ports", QString("%1-%2").arg(first).arg(first + 3)})) << err_;
    MakeUsers(2);
    std::vector<User *> ofWorker0;
    for (User &candidate : users_)
        if (candidate.worker == 0)
            ofWorker0.push_back(&candidate);
    ASSERT_GE(ofWorker0.size(), 2u);
    // A first user, and two calls of which the second finds no port, while
    // descriptors last: that is every class the failure below visits, and
    // the sanitizers' first look at a class needs a descriptor of its own.
    User &caller = *ofWorker0[0];
    ASSERT_TRUE(Register(caller, 1));
    for (const char *callID : {"first", "second"}) {
        CTestUdpSocket media;
        ASSERT_TRUE(
            caller.peer->Send(samplesip::WithBody(caller.peer->MakeRequest("INVITE", caller.name, "far", callID),
                                                  samplesip::AudioSdp("127.0.0.1", media.Port()))));
        ASSERT_TRUE(server_.Receive()) << callID;
    }
    User *user = ofWorker0[1];
    const pid_t worker = ServingPid(0);
    ASSERT_GT(worker, 0) << err_;
    // Its limit lowered to its lowest free descriptor number: the new
    // user's socket fails.
    rlimit saved{};
    ASSERT_EQ(prlimit(worker, RLIMIT_NOFILE, nullptr, &saved), 0);
    std::set<int> open;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(worker) + "/fd", error))
        open.insert(std::stoi(entry.path().filename().string()));
    int lowestFree = 0;
    while (open.count(lowestFree) != 0)
        ++lowestFree;
    const rlimit lowered{static_cast<rlim_t>(lowestFree), saved.rlim_max};
    ASSERT_EQ(prlimit(worker, RLIMIT_NOFILE, &lowered, nullptr), 0);
    ASSERT_TRUE(user->peer->Send(user->peer->MakeRegister(user->name, "reg-" + user->name, 1)));
    EXPECT_TRUE(CTestLoop::PumpUntil(
        [&] {
            auto metrics = Metrics();
            return metrics["sip_tunnel_descriptor_failures_total"] == 1 &&
                   metrics["sip_tunnel_relay_port_failures_total"] == 1;
        },
        5000ms))
        << process_.readAllStandardError().toStdString();
    prlimit(worker, RLIMIT_NOFILE, &saved, nullptr);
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

TEST_F(WorkersTest, ARangeThatLeavesAWorkerWithoutAPortIsRefused)
{
    // 40000 is worker 2's ((40000 / 2) mod 3), 40002 worker 0's: none for worker 1.
    EXPECT_EQ(RunToEnd({"--headless", "--workers", "3", "--media-ports", "40000-40002", "--listen-port",
                        QString::number(CTestLoop::FreeUdpPort()), "--remote-ip", "127.0.0.1", "--remote-port",
                        QString::number(server_.Port())}),
              2);
    EXPECT_NE(err_.find("media ports 40000-40002 leave worker 1 of 3 without a port"), std::string::npos) << err_;
    EXPECT_TRUE(Children().empty());
}

TEST_F(WorkersTest, OneWorkerIsOneProcess)
{
    ASSERT_TRUE(StartRunning({"--headless", "--listen-port", QString::number(CTestLoop::FreeUdpPort()), "--remote-ip",
                              "127.0.0.1", "--remote-port", QString::number(server_.Port())}));
    CTestLoop::PumpFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(Children().empty());
    // The start line says "workers 1"; no line is a worker's own.
    EXPECT_EQ(err_.find(": worker "), std::string::npos) << err_;
    EXPECT_EQ(StopWith(SIGTERM), 0);
}

} // namespace

// Each worker captures its own users' SIP to the HEP collector, all with the
// one capture id and key; the key, read from the config file, shows in no
// process's options (the workers' included), nor in any output line.
TEST_F(WorkersTest, EachWorkerCapturesWithOneIdAndTheKeyShowsNowhere)
{
    const std::string key = "k3y-0f-the-c0llector";
    CTestUdpSocket collector;
    {
        std::ofstream config(WorkFile("server.conf").toStdString());
        config << "HepPassword = " << key << "\n";
    }
    ASSERT_TRUE(StartWorkers(2, {"--config", WorkFile("server.conf"), "--hep",
                                 "127.0.0.1:" + QString::number(collector.Port()), "--hep-id", "77"}))
        << err_;
    MakeUsers(2);
    std::set<int> workers;
    for (User &user : users_) {
        ASSERT_TRUE(Register(user, 1)) << user.name;
        workers.insert(user.worker);
    }
    ASSERT_EQ(workers.size(), 2u);

    // Four captures per round trip, whichever worker served it.
    std::map<std::string, int> capturesByCallId;
    CTestLoop::PumpUntil([&] {
        while (const auto datagram = collector.TryReceiveRaw()) {
            const auto message = CHepMessage::Decode(datagram->bytes);
            EXPECT_TRUE(message.has_value());
            if (!message)
                continue;
            EXPECT_EQ(message->captureId, 77u);
            EXPECT_EQ(message->authKey, key);
            ++capturesByCallId[message->correlationId.value_or("")];
        }
        return capturesByCallId.size() == users_.size();
    });
    ASSERT_EQ(capturesByCallId.size(), users_.size());
    for (const User &user : users_)
        EXPECT_EQ(capturesByCallId["reg-" + user.name], 4) << user.name;

    for (const pid_t pid : Children())
        EXPECT_EQ(ProcFile(pid, "cmdline").find(key), std::string::npos) << "worker " << pid;
    EXPECT_EQ(ProcFile(process_.processId(), "cmdline").find(key), std::string::npos);
    EXPECT_EQ(StopWith(SIGTERM), 0);
    EXPECT_EQ(out_.find(key), std::string::npos) << out_;
    EXPECT_EQ(err_.find(key), std::string::npos) << err_;
    EXPECT_NE(err_.find("HEP capture to 127.0.0.1:" + std::to_string(collector.Port()) + " as id 77 with a key"),
              std::string::npos)
        << err_;
}
