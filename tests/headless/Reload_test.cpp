// Reload in place (SIGUSR2) of the real program, started from a copy of its
// own that the test can replace: a call's audio goes on through the same
// relay port with no packet lost while the process changes, the user stays
// reachable through its own socket, and a program that cannot start leaves
// the running process serving. What the process knew of its calls goes on:
// the records of running calls, the ended calls' counters, the status
// page's history and ended calls, and a drain.
#include "HeadlessFixture.h"
#include "HttpProbe.h"

#include "mock/RoundTrip.h"
#include "mock/SampleSip.h"
#include "mock/StandInSipServer.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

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

// Ended: no such process, or a zombie that nobody here reaps.
bool Gone(pid_t pid)
{
    const std::string stat = ReadFile(QString::fromStdString("/proc/" + std::to_string(pid) + "/stat"));
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

int OpenDescriptors(pid_t pid)
{
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (readdir(dir) != nullptr)
        ++count;
    closedir(dir);
    return count - 2;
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

    bool Start()
    {
        port_ = CTestLoop::FreeUdpPort();
        metricsPort_ = FreeTcpPort();
        process_.setProcessEnvironment(env_);
        process_.start(installed_, {"--headless", "--listen-ip", "127.0.0.1", "--listen-port", QString::number(port_),
                                    "--remote-ip", "127.0.0.1", "--remote-port", QString::number(server_.Port()),
                                    "--metrics", "127.0.0.1:" + QString::number(metricsPort_)});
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
    const QString good = WorkFile("good-build");
    ASSERT_TRUE(QFile::rename(installed_, good));
    {
        QFile broken(installed_);
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
        broken.write("#!/bin/sh\nexit 1\n");
        broken.close();
        broken.setPermissions(QFileDevice::ExeOwner | QFileDevice::ReadOwner);
    }
    const pid_t second = serving_;
    audioAcross([&] { kill(second, SIGUSR2); });
    EXPECT_TRUE(
        WaitInFile("err.txt", "reload failed: the new process ended before it served (it exited with status 1)", 1))
        << ReadFile(WorkFile("err.txt"));
    EXPECT_FALSE(Gone(second)) << "the running process goes on";
    userReachable();

    // The good build back in place (the running image's own file is now a
    // deleted one): the next reload starts it.
    ASSERT_TRUE(QFile::remove(installed_));
    ASSERT_TRUE(QFile::rename(good, installed_));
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

} // namespace
