// Reload in place (SIGUSR2) of the real program, started from a copy of its
// own that the test can replace: a call's audio goes on through the same
// relay port with no packet lost while the process changes, the user stays
// reachable through its own socket, and a program that cannot start leaves
// the running process serving. With workers, the same holds while the
// supervisor replaces them one at a time. What the process knew of its
// calls goes on: the records of running calls, the ended calls' counters,
// the status page's history and ended calls, and a drain.
#include "HeadlessFixture.h"
#include "HttpProbe.h"

#include "headless/ServiceReload.h"
#include "mock/ProcessProbe.h"
#include "mock/RoundTrip.h"
#include "mock/SampleSip.h"
#include "mock/StandInSipServer.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"
#include "net/ReusePortGroup.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using processprobe::Gone;
using processprobe::OpenDescriptors;

using samplesip::AudioSdp;
using samplesip::NumberedRtp;
using samplesip::WithBody;

constexpr int kPackets = 150; // each way, one every 10 ms across the reload

int SequenceOf(const std::string &packet)
{
    return packet.size() < 4 ? -1
                             : (static_cast<unsigned char>(packet[2]) << 8) | static_cast<unsigned char>(packet[3]);
}

std::string ReadFile(const QString &path)
{
    std::ifstream in(path.toStdString());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ReloadTest : public HeadlessTest {
protected:
    void SetUp() override
    {
        HeadlessTest::SetUp();
        if (IsSkipped())
            return;
        // The installed program: a copy the test may replace, as an upgrade does.
        installed_ = WorkFile("sip-tunnel-server");
        ASSERT_TRUE(QFile::copy(program_, installed_));
        process_.setStandardOutputFile(WorkFile("out.txt"), QIODevice::Append);
        process_.setStandardErrorFile(WorkFile("err.txt"), QIODevice::Append);
    }
    void TearDown() override
    {
        if (serving_ > 0 && serving_ != static_cast<pid_t>(process_.processId()))
            kill(serving_, SIGKILL);
        HeadlessTest::TearDown();
    }

    bool Start(const QStringList &more = {})
    {
        port_ = CTestLoop::FreeUdpPort();
        metricsPort_ = FreeTcpPort();
        process_.setProcessEnvironment(env_);
        process_.start(installed_,
                       QStringList{"--headless", "--listen-ip", "127.0.0.1", "--listen-port", QString::number(port_),
                                   "--remote-ip", "127.0.0.1", "--remote-port", QString::number(server_.Port()),
                                   "--metrics", "127.0.0.1:" + QString::number(metricsPort_)} +
                           more);
        if (!process_.waitForStarted(kWaitMs))
            return false;
        serving_ = static_cast<pid_t>(process_.processId());
        return WaitInFile("out.txt", kRunning, 1);
    }

    // Waits until text appears count times in the file.
    bool WaitInFile(const char *file, const std::string &text, int count)
    {
        return CTestLoop::PumpUntil(
            [&] {
                const std::string all = ReadFile(WorkFile(file));
                int seen = 0;
                for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
                    ++seen;
                return seen >= count;
            },
            std::chrono::milliseconds(kWaitMs));
    }

    // The pid named by the count-th hand-over line, 0 when none came.
    pid_t WaitForHandOver(int count)
    {
        const std::string line = "reload: pid ";
        if (!WaitInFile("err.txt", line, count))
            return 0;
        const std::string all = ReadFile(WorkFile("err.txt"));
        size_t at = std::string::npos;
        for (int i = 0; i < count; ++i)
            at = all.find(line, at == std::string::npos ? 0 : at + 1);
        return static_cast<pid_t>(std::stoi(all.substr(at + line.size())));
    }

    // Replaces the installed program by one that cannot start (an upgrade
    // gone wrong); the good one waits aside until Restore.
    void Break()
    {
        ASSERT_TRUE(QFile::rename(installed_, WorkFile("good-build")));
        QFile broken(installed_);
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
        broken.write("#!/bin/sh\nexit 1\n");
        broken.close();
        broken.setPermissions(QFileDevice::ExeOwner | QFileDevice::ReadOwner);
    }
    void Restore()
    {
        ASSERT_TRUE(QFile::remove(installed_));
        ASSERT_TRUE(QFile::rename(WorkFile("good-build"), installed_));
    }

    std::map<std::string, double> Metrics() const
    {
        const auto reply = HttpGet(metricsPort_, "/metrics");
        return reply ? Samples(reply->body) : std::map<std::string, double>{};
    }

    CStandInSipServer server_;
    QString installed_;
    pid_t serving_ = 0;
    int port_ = 0;
    int metricsPort_ = 0;
};

TEST_F(ReloadTest, CallAndUserSurviveReloadsAndAProgramThatCannotStartChangesNothing)
{
    ASSERT_TRUE(Start());
    CTestTunnelUser alice(port_);
    const std::string reg = alice.MakeRegister("alice", "reload-register");
    ASSERT_TRUE(alice.Send(reg));
    const auto registered = server_.Receive();
    ASSERT_TRUE(registered);
    const int aliceSocket = registered->fromPort;
    ASSERT_TRUE(server_.Answer(*registered, "200 OK"));
    ASSERT_TRUE(alice.Receive());

    CTestUdpSocket userMedia;
    CTestUdpSocket farMedia;
    ASSERT_TRUE(alice.Send(WithBody(alice.MakeRequest("INVITE", "alice", "bob", "reload-call", 1),
                                    AudioSdp("127.0.0.1", userMedia.Port()))));
    const auto invite = server_.Receive();
    ASSERT_TRUE(invite);
    const size_t audio = invite->bytes.find("m=audio ");
    ASSERT_NE(audio, std::string::npos);
    const int relayPort = std::stoi(invite->bytes.substr(audio + 8));
    ASSERT_TRUE(server_.SendTo(invite->fromPort, WithBody(CStandInSipServer::MakeResponse(invite->bytes, "200 OK"),
                                                          AudioSdp("127.0.0.1", farMedia.Port()))));
    ASSERT_TRUE(alice.Receive());
    const int descriptorsBefore = OpenDescriptors(serving_);

    int sequence = 0;
    // Packets both ways every 10 ms while the process changes; every one
    // must arrive, in the order sent.
    const auto audioAcross = [&](const std::function<void()> &midway) {
        const int first = sequence;
        for (int i = 0; i < kPackets; ++i, ++sequence) {
            userMedia.SendRaw(relayPort, CTestTunnelUser::WrapRTP(NumberedRtp(sequence, 'u')));
            farMedia.SendRaw(relayPort, NumberedRtp(sequence, 'd'));
            if (i == kPackets / 4)
                midway();
            CTestLoop::PumpFor(std::chrono::milliseconds(10));
        }
        std::vector<int> up;
        std::vector<int> down;
        while (const auto packet = farMedia.ReceiveBytes(std::chrono::milliseconds(500)))
            up.push_back(SequenceOf(*packet));
        while (const auto packet = userMedia.ReceiveBytes(std::chrono::milliseconds(500))) {
            const auto opened = CTestTunnelUser::OpenRTP(*packet);
            down.push_back(opened ? SequenceOf(*opened) : -1);
        }
        std::vector<int> expected;
        for (int s = first; s < sequence; ++s)
            expected.push_back(s);
        EXPECT_EQ(up, expected) << "towards the far leg";
        EXPECT_EQ(down, expected) << "towards the user";
    };
    // The SIP server reaches the user through the user's own socket, and the
    // user's refresh reaches the server from it.
    const auto userReachable = [&] {
        EXPECT_TRUE(server_.SendTo(aliceSocket, alice.MakeRequest("OPTIONS", "carol", "alice",
                                                                  "reload-reach-" + std::to_string(sequence), 1)));
        EXPECT_TRUE(alice.Receive()) << "a request to alice";
        EXPECT_TRUE(alice.Send(reg));
        const auto refresh = server_.Receive();
        ASSERT_TRUE(refresh);
        EXPECT_EQ(refresh->fromPort, aliceSocket) << "alice's own socket";
        server_.Answer(*refresh, "200 OK");
        EXPECT_TRUE(alice.Receive());
    };

    const pid_t first = serving_;
    audioAcross([&] { kill(first, SIGUSR2); });
    serving_ = WaitForHandOver(1);
    ASSERT_GT(serving_, 0) << ReadFile(WorkFile("err.txt"));
    EXPECT_NE(serving_, first);
    EXPECT_EQ(WaitForExit(), 0) << "the first process leaves cleanly";
    EXPECT_TRUE(WaitInFile("err.txt", "reload: took over 1 users and 1 relays", 1)) << ReadFile(WorkFile("err.txt"));
    userReachable();
    std::map<std::string, double> figures = Metrics();
    EXPECT_EQ(figures["sip_tunnel_users"], 1);
    EXPECT_EQ(figures["sip_tunnel_relays"], 1);
    EXPECT_GE(figures["sip_tunnel_media_packets_total{direction=\"sent\"}"], 2 * kPackets);

    // An upgrade to a program that cannot start: the running process says
    // why and goes on serving.
    Break();
    const pid_t second = serving_;
    audioAcross([&] { kill(second, SIGUSR2); });
    EXPECT_TRUE(
        WaitInFile("err.txt", "reload failed: the new process ended before it served (it exited with status 1)", 1))
        << ReadFile(WorkFile("err.txt"));
    EXPECT_FALSE(Gone(second)) << "the running process goes on";
    userReachable();

    // The good build back in place (the running image's own file is now a
    // deleted one): the next reload starts it.
    Restore();
    audioAcross([&] { kill(second, SIGUSR2); });
    serving_ = WaitForHandOver(2);
    ASSERT_GT(serving_, 0) << ReadFile(WorkFile("err.txt"));
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return Gone(second); }, std::chrono::milliseconds(kWaitMs)));
    userReachable();
    audioAcross([] {});
    // The process holds what the first one held: the same sockets, taken over.
    EXPECT_EQ(OpenDescriptors(serving_), descriptorsBefore);
    figures = Metrics();
    EXPECT_EQ(figures["sip_tunnel_users"], 1);
    EXPECT_EQ(figures["sip_tunnel_relays"], 1);

    // The call ends as usual in the new process.
    ASSERT_TRUE(alice.Send(alice.MakeRequest("BYE", "alice", "bob", "reload-call", 2)));
    const auto bye = server_.Receive();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->fromPort, aliceSocket);
    kill(serving_, SIGTERM);
    EXPECT_TRUE(CTestLoop::PumpUntil([&] { return Gone(serving_); }, std::chrono::milliseconds(kWaitMs)));
}

// The status page's data: the last sample, the oldest one sent (all of
// them: since 0), the calls started in the seconds it holds and the
// Call-IDs of the ended calls shown.
struct PageState {
    double first = -1;
    double last = -1;
    double started = 0;
    std::set<std::string> ended;
};

PageState StatusOf(int port)
{
    PageState state;
    const auto reply = HttpGet(port, "/status.json?since=0");
    if (!reply)
        return state;
    const QJsonObject root = QJsonDocument::fromJson(QByteArray::fromStdString(reply->body)).object();
    state.first = root["history"].toObject()["first"].toDouble(-1);
    state.last = root["history"].toObject()["last"].toDouble(-1);
    for (const QJsonValue second : root["history"].toObject()["series"].toObject()["calls_started"].toArray())
        state.started += second.toDouble();
    for (const QJsonValue call : root["calls"].toObject()["ended"].toArray())
        state.ended.insert(call.toObject()["call_id"].toString().toStdString());
    return state;
}

// The "start" of callID's record in GET /calls, empty when not there.
std::string LiveStart(int port, const std::string &callID)
{
    const auto reply = HttpGet(port, "/calls");
    if (!reply)
        return {};
    const size_t call = reply->body.find("\"call_id\":\"" + callID + "\"");
    const size_t start = call == std::string::npos ? call : reply->body.find("\"start\":", call);
    return start == std::string::npos ? std::string() : reply->body.substr(start, 40);
}

TEST_F(ReloadTest, RecordsOutcomesPageAndDrainOutliveAReload)
{
    ASSERT_TRUE(Start());
    CTestTunnelUser alice(port_);
    const std::string reg = alice.MakeRegister("alice", "outlive-register");
    ASSERT_TRUE(alice.Send(reg));
    const auto registered = server_.Receive();
    ASSERT_TRUE(registered);
    ASSERT_TRUE(server_.Answer(*registered, "200 OK"));
    ASSERT_TRUE(alice.Receive());
    CTestUdpSocket userMedia;
    CTestUdpSocket farMedia;
    // A call answered with SDP: its relay port.
    const auto call = [&](const std::string &callID) {
        EXPECT_TRUE(alice.Send(
            WithBody(alice.MakeRequest("INVITE", "alice", "bob", callID, 1), AudioSdp("127.0.0.1", userMedia.Port()))));
        const auto invite = server_.Receive();
        const size_t audio = invite ? invite->bytes.find("m=audio ") : std::string::npos;
        if (audio == std::string::npos)
            return 0;
        EXPECT_TRUE(server_.SendTo(invite->fromPort, WithBody(CStandInSipServer::MakeResponse(invite->bytes, "200 OK"),
                                                              AudioSdp("127.0.0.1", farMedia.Port()))));
        EXPECT_TRUE(alice.Receive());
        return std::stoi(invite->bytes.substr(audio + 8));
    };
    // Numbered packets from the far side but the lost ones, all to the user.
    const auto talk = [&](int relayPort, int first, int last, int lost) {
        int sent = 0;
        for (int s = first; s <= last; ++s) {
            if (s == lost)
                continue;
            farMedia.SendRaw(relayPort, NumberedRtp(s, 'd'));
            ++sent;
            CTestLoop::PumpFor(std::chrono::milliseconds(5));
        }
        for (int i = 0; i < sent; ++i)
            EXPECT_TRUE(userMedia.ReceiveBytes()) << "packet " << i << " to the user";
    };
    const auto bye = [&](const std::string &callID) {
        ASSERT_TRUE(alice.Send(alice.MakeRequest("BYE", "alice", "bob", callID, 2)));
        const auto request = server_.Receive();
        ASSERT_TRUE(request);
        ASSERT_TRUE(server_.Answer(*request, "200 OK"));
        ASSERT_TRUE(alice.Receive());
    };

    const int endedPort = call("outlive-ended");
    ASSERT_GT(endedPort, 0);
    talk(endedPort, 1, 10, 4);
    bye("outlive-ended");
    const int livePort = call("outlive-live");
    ASSERT_GT(livePort, 0);
    talk(livePort, 1, 20, 7);

    // The page shows the ended call and both starts once it has ticked.
    PageState was;
    ASSERT_TRUE(CTestLoop::PumpUntil(
        [&] {
            was = StatusOf(metricsPort_);
            return was.ended.count("outlive-ended") > 0 && was.started == 2;
        },
        std::chrono::milliseconds(kWaitMs)));
    const std::map<std::string, double> before = Metrics();
    ASSERT_EQ(before.at("sip_tunnel_calls_ended_total{reason=\"bye\"}"), 1);
    ASSERT_EQ(before.at("sip_tunnel_call_duration_seconds_count"), 1);
    const std::string liveStart = LiveStart(metricsPort_, "outlive-live");
    ASSERT_FALSE(liveStart.empty());

    const pid_t first = serving_;
    kill(first, SIGUSR1);
    ASSERT_TRUE(WaitInFile("err.txt", "SIGUSR1: draining", 1)) << ReadFile(WorkFile("err.txt"));
    kill(first, SIGUSR2);
    serving_ = WaitForHandOver(1);
    ASSERT_GT(serving_, 0) << ReadFile(WorkFile("err.txt"));
    EXPECT_EQ(WaitForExit(), 0);
    EXPECT_TRUE(WaitInFile("err.txt", "reload: still draining", 1)) << ReadFile(WorkFile("err.txt"));

    // Counters go on from where they were, as Prometheus needs of them.
    std::map<std::string, double> after;
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return !(after = Metrics()).empty(); }, std::chrono::milliseconds(kWaitMs)));
    for (const char *name :
         {"sip_tunnel_calls_ended_total{reason=\"bye\"}", "sip_tunnel_call_duration_seconds_count",
          "sip_tunnel_call_duration_seconds_sum", "sip_tunnel_call_loss_ratio_count{direction=\"to_user\"}",
          "sip_tunnel_calls_total{event=\"started\"}", "sip_tunnel_calls_total{event=\"ended\"}"}) {
        ASSERT_EQ(before.count(name), 1u) << name;
        EXPECT_EQ(after[name], before.at(name)) << name;
    }
    // The page's history and ended calls are the first process's, going on.
    PageState is;
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return (is = StatusOf(metricsPort_)).last > was.last; },
                                     std::chrono::milliseconds(kWaitMs)));
    EXPECT_LE(is.first, was.last) << "the samples before the reload are still there";
    EXPECT_EQ(is.started, 2) << "the seconds in which the calls started";
    EXPECT_EQ(is.ended.count("outlive-ended"), 1u);
    // The running call's record keeps its start.
    EXPECT_EQ(LiveStart(metricsPort_, "outlive-live"), liveStart);

    // Still draining: the last BYE ends the new process.
    talk(livePort, 21, 30, -1);
    bye("outlive-live");
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return Gone(serving_); }, std::chrono::milliseconds(kWaitMs)))
        << ReadFile(WorkFile("err.txt"));
    EXPECT_TRUE(WaitInFile("err.txt", "drained: the last call has ended", 1)) << ReadFile(WorkFile("err.txt"));
}

// The children of pid that run now (zombies aside).
std::vector<pid_t> Children(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child; file >> child;)
        if (!Gone(child))
            children.push_back(child);
    std::sort(children.begin(), children.end());
    return children;
}

// What systemctl reload runs: the outcome as the exit status, so that a
// reload that failed is seen failing.
TEST_F(ReloadTest, TheReloadCommandWaitsForTheOutcomeAndFailsWithTheReload)
{
    ASSERT_TRUE(Start());
    struct Asked {
        int status;
        std::string out;
        std::string err;
    };
    const auto ask = [this](const QString &pid) {
        QProcess requester;
        requester.start(program_, {"--reload", pid});
        EXPECT_TRUE(requester.waitForFinished(2 * CServiceReload::kStepTimeoutMs + kWaitMs));
        return Asked{requester.exitCode(), requester.readAllStandardOutput().toStdString(),
                     requester.readAllStandardError().toStdString()};
    };

    const pid_t first = serving_;
    const Asked served = ask(QString::number(first));
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_NE(served.out.find("reloaded: pid "), std::string::npos) << served.out;
    serving_ = WaitForHandOver(1);
    ASSERT_GT(serving_, 0) << ReadFile(WorkFile("err.txt"));
    EXPECT_NE(served.out.find("reloaded: pid " + std::to_string(serving_) + " serves now"), std::string::npos)
        << served.out;

    // A program that cannot start: the command fails with the reason, and
    // the running process goes on.
    ASSERT_TRUE(QFile::remove(installed_));
    {
        QFile broken(installed_);
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
        broken.write("#!/bin/sh\nexit 1\n");
        broken.close();
        broken.setPermissions(QFileDevice::ExeOwner | QFileDevice::ReadOwner);
    }
    const Asked failed = ask(QString::number(serving_));
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("reload failed: the new process ended before it served"), std::string::npos)
        << failed.err;
    EXPECT_FALSE(Gone(serving_));

    // A process that is no server dies of the signal without a word; a pid
    // that cannot be one is refused as an argument.
    QProcess stranger;
    stranger.start("sleep", {"30"});
    ASSERT_TRUE(stranger.waitForStarted(kWaitMs));
    const Asked silent = ask(QString::number(stranger.processId()));
    EXPECT_EQ(silent.status, 1);
    EXPECT_NE(silent.err.find("ended without saying how the reload went"), std::string::npos) << silent.err;
    for (const char *bad : {"1", "0", "-5", "12x", ""})
        EXPECT_EQ(ask(bad).status, 2) << bad;

    kill(serving_, SIGTERM);
    EXPECT_TRUE(CTestLoop::PumpUntil([&] { return Gone(serving_); }, std::chrono::milliseconds(kWaitMs)));
}

TEST_F(ReloadTest, WithWorkersEachIsReplacedInTurnAndCallsAndUsersGoOn)
{
    constexpr int kWorkers = 2;
    // One relay each: a second call is refused one, which makes an ended
    // call (and no relay) on its worker before the reloads.
    ASSERT_TRUE(Start({"--workers", QString::number(kWorkers), "--max-relays", "1"})) << ReadFile(WorkFile("err.txt"));
    const auto supervisor = static_cast<pid_t>(process_.processId());
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return Children(supervisor).size() == kWorkers; },
                                     std::chrono::milliseconds(kWaitMs)));

    // A user with a call on every worker, so that each worker's hand-over
    // carries a route and a relay.
    struct Party {
        std::unique_ptr<CTestTunnelUser> user;
        std::string name;
        std::string reg;
        int socket = 0; // its own socket towards the SIP server
        int relayPort = 0;
        CTestUdpSocket userMedia;
        CTestUdpSocket farMedia;
    };
    std::vector<std::unique_ptr<Party>> parties;
    std::set<int> covered;
    in_addr loopback{};
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    for (int tries = 0; tries < 32 && static_cast<int>(covered.size()) < kWorkers; ++tries) {
        auto user = std::make_unique<CTestTunnelUser>(port_);
        if (!covered.insert(CReusePortGroup::Pick(loopback.s_addr, user->Port(), kWorkers)).second)
            continue;
        auto party = std::make_unique<Party>();
        party->user = std::move(user);
        party->name = "user" + std::to_string(parties.size());
        parties.push_back(std::move(party));
    }
    ASSERT_EQ(static_cast<int>(parties.size()), kWorkers);
    for (const auto &party : parties) {
        CTestTunnelUser &user = *party->user;
        party->reg = user.MakeRegister(party->name, "reg-" + party->name);
        ASSERT_TRUE(user.Send(party->reg));
        const auto registered = server_.Receive();
        ASSERT_TRUE(registered);
        party->socket = registered->fromPort;
        ASSERT_TRUE(server_.Answer(*registered, "200 OK"));
        ASSERT_TRUE(user.Receive());
        ASSERT_TRUE(user.Send(WithBody(user.MakeRequest("INVITE", party->name, "far", "call-" + party->name, 1),
                                       AudioSdp("127.0.0.1", party->userMedia.Port()))));
        const auto invite = server_.Receive();
        ASSERT_TRUE(invite);
        const size_t audio = invite->bytes.find("m=audio ");
        ASSERT_NE(audio, std::string::npos);
        party->relayPort = std::stoi(invite->bytes.substr(audio + 8));
        ASSERT_TRUE(server_.SendTo(invite->fromPort, WithBody(CStandInSipServer::MakeResponse(invite->bytes, "200 OK"),
                                                              AudioSdp("127.0.0.1", party->farMedia.Port()))));
        ASSERT_TRUE(user.Receive());
        ASSERT_TRUE(user.Send(WithBody(user.MakeRequest("INVITE", party->name, "far", "refused-" + party->name, 1),
                                       AudioSdp("127.0.0.1", party->userMedia.Port()))));
        const auto refused = server_.Receive();
        ASSERT_TRUE(refused);
        ASSERT_NE(refused->bytes.find("m=audio " + std::to_string(party->userMedia.Port()) + " "), std::string::npos)
            << "refused a relay, its SDP passes untouched";
    }
    const std::string refusedName = "sip_tunnel_calls_ended_total{reason=\"relay_refused\"}";
    ASSERT_TRUE(
        CTestLoop::PumpUntil([&] { return Metrics()[refusedName] == kWorkers; }, std::chrono::milliseconds(kWaitMs)));
    const auto descriptors = [&] {
        std::vector<int> counts = {OpenDescriptors(supervisor)};
        for (const pid_t worker : Children(supervisor))
            counts.push_back(OpenDescriptors(worker));
        return counts;
    };
    const std::vector<int> descriptorsBefore = descriptors();

    int sequence = 0;
    // Packets both ways on every call every 10 ms while the workers change.
    const auto audioAcross = [&](const std::function<void()> &midway) {
        const int first = sequence;
        for (int i = 0; i < kPackets; ++i, ++sequence) {
            for (const auto &party : parties) {
                party->userMedia.SendRaw(party->relayPort, CTestTunnelUser::WrapRTP(NumberedRtp(sequence, 'u')));
                party->farMedia.SendRaw(party->relayPort, NumberedRtp(sequence, 'd'));
            }
            if (i == kPackets / 4)
                midway();
            CTestLoop::PumpFor(std::chrono::milliseconds(10));
        }
        std::vector<int> expected;
        for (int s = first; s < sequence; ++s)
            expected.push_back(s);
        for (const auto &party : parties) {
            SCOPED_TRACE(party->name);
            std::vector<int> up;
            std::vector<int> down;
            while (const auto packet = party->farMedia.ReceiveBytes(std::chrono::milliseconds(500)))
                up.push_back(SequenceOf(*packet));
            while (const auto packet = party->userMedia.ReceiveBytes(std::chrono::milliseconds(500))) {
                const auto opened = CTestTunnelUser::OpenRTP(*packet);
                down.push_back(opened ? SequenceOf(*opened) : -1);
            }
            EXPECT_EQ(up, expected) << "towards the far leg";
            EXPECT_EQ(down, expected) << "towards the user";
        }
    };
    const auto usersReachable = [&] {
        for (const auto &party : parties) {
            SCOPED_TRACE(party->name);
            EXPECT_TRUE(
                server_.SendTo(party->socket, party->user->MakeRequest("OPTIONS", "carol", party->name,
                                                                       "reach-" + std::to_string(sequence), 1)));
            EXPECT_TRUE(party->user->Receive()) << "a request to the user";
            EXPECT_TRUE(party->user->Send(party->reg));
            const auto refresh = server_.Receive();
            ASSERT_TRUE(refresh);
            EXPECT_EQ(refresh->fromPort, party->socket) << "the user's own socket";
            server_.Answer(*refresh, "200 OK");
            EXPECT_TRUE(party->user->Receive());
        }
    };
    const auto settled = [&](const std::vector<pid_t> &unlike) {
        return CTestLoop::PumpUntil(
            [&] {
                const std::vector<pid_t> now = Children(supervisor);
                if (now.size() != kWorkers)
                    return false;
                for (const pid_t pid : now)
                    if (std::find(unlike.begin(), unlike.end(), pid) != unlike.end())
                        return false;
                return true;
            },
            std::chrono::milliseconds(kWaitMs));
    };
    const std::string replaced = "reload: 2 workers replaced one at a time";

    const std::vector<pid_t> original = Children(supervisor);
    audioAcross([&] { kill(supervisor, SIGUSR2); });
    ASSERT_TRUE(WaitInFile("err.txt", replaced, 1)) << ReadFile(WorkFile("err.txt"));
    EXPECT_TRUE(settled(original)) << "every worker is a new process";
    EXPECT_TRUE(WaitInFile("err.txt", "reload: took over 1 users and 1 relays", kWorkers))
        << ReadFile(WorkFile("err.txt"));
    usersReachable();
    std::map<std::string, double> figures = Metrics();
    EXPECT_EQ(figures["sip_tunnel_users"], kWorkers);
    EXPECT_EQ(figures["sip_tunnel_relays"], kWorkers);
    EXPECT_EQ(figures["sip_tunnel_workers"], kWorkers);

    // A program that cannot start: the first worker's successor fails, the
    // roll stops there and both workers go on.
    // Asked as systemctl reload asks: the command fails with the reload.
    Break();
    const std::vector<pid_t> rolled = Children(supervisor);
    QProcess requester;
    // It may have ended while the test's loop ran.
    const auto answered = [&requester] {
        return requester.state() == QProcess::NotRunning || requester.waitForFinished(kWaitMs);
    };
    audioAcross([&] { requester.start(program_, {"--reload", QString::number(supervisor)}); });
    EXPECT_TRUE(WaitInFile("err.txt", "exited with status 1 before it served; worker 0 goes on serving", 1))
        << ReadFile(WorkFile("err.txt"));
    ASSERT_TRUE(answered());
    EXPECT_EQ(requester.exitCode(), 1);
    EXPECT_NE(requester.readAllStandardError().toStdString().find("reload failed: the new worker 0"),
              std::string::npos);
    EXPECT_EQ(Children(supervisor), rolled) << "the same workers serve";
    usersReachable();

    Restore();
    audioAcross([&] { requester.start(program_, {"--reload", QString::number(supervisor)}); });
    ASSERT_TRUE(WaitInFile("err.txt", replaced, 2)) << ReadFile(WorkFile("err.txt"));
    ASSERT_TRUE(answered());
    EXPECT_EQ(requester.exitCode(), 0);
    EXPECT_EQ(requester.readAllStandardOutput().toStdString(), "reloaded: 2 workers serve the new program\n");
    EXPECT_TRUE(settled(rolled));
    usersReachable();
    audioAcross([] {});
    EXPECT_EQ(descriptors(), descriptorsBefore) << "the supervisor's, then each worker's";
    figures = Metrics();
    EXPECT_EQ(figures["sip_tunnel_users"], kWorkers);
    EXPECT_EQ(figures["sip_tunnel_relays"], kWorkers);
    EXPECT_EQ(figures["sip_tunnel_workers"], kWorkers);
    EXPECT_EQ(figures["sip_tunnel_worker_restarts_total"], 0) << "no worker was started again";
    // Each packet counted once: a successor goes on from its predecessor's
    // counters, which the supervisor does not add a second time.
    EXPECT_EQ(figures["sip_tunnel_media_packets_total{direction=\"sent\"}"], 2 * kWorkers * sequence);
    EXPECT_EQ(figures["sip_tunnel_calls_total{event=\"started\"}"], kWorkers) << "the calls' counters went on too";
    EXPECT_EQ(figures[refusedName], kWorkers) << "each worker's ended calls counted once";

    // The calls end as usual with the new workers.
    for (const auto &party : parties) {
        ASSERT_TRUE(party->user->Send(party->user->MakeRequest("BYE", party->name, "far", "call-" + party->name, 2)));
        const auto bye = server_.Receive();
        ASSERT_TRUE(bye);
        EXPECT_EQ(bye->fromPort, party->socket);
    }
    EXPECT_EQ(StopWith(SIGTERM), 0);
}

} // namespace
