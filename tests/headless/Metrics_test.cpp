// The metrics endpoint of the real program, scraped over HTTP on loopback
// before and after real traffic (a registration, a call with RTP both ways),
// and checked by promtool.
#include "HeadlessFixture.h"
#include "HttpProbe.h"

#include "mock/RoundTrip.h"
#include "mock/SampleSip.h"
#include "mock/StandInSipServer.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"
#include "net/TrafficCounters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using samplesip::AudioSdp;
using samplesip::WithBody;

::testing::AssertionResult PromtoolAccepts(const std::string &body)
{
    QTemporaryFile file;
    if (!file.open())
        return ::testing::AssertionFailure() << "no temporary file";
    file.write(body.data(), static_cast<qint64>(body.size()));
    file.flush();
    QProcess promtool;
    promtool.setStandardInputFile(file.fileName());
    promtool.start("promtool", {"check", "metrics"});
    if (!promtool.waitForFinished(HeadlessTest::kWaitMs))
        return ::testing::AssertionFailure() << "promtool did not run (Debian package prometheus)";
    if (promtool.exitStatus() != QProcess::NormalExit || promtool.exitCode() != 0)
        return ::testing::AssertionFailure()
               << promtool.readAllStandardOutput().toStdString() << promtool.readAllStandardError().toStdString();
    return ::testing::AssertionSuccess();
}

std::string RtpPacket(size_t length, char mark)
{
    std::string packet(length, mark);
    packet[0] = '\x80';
    return packet;
}

TEST_F(HeadlessTest, MetricsFollowRealTrafficAndPassPromtool)
{
    CStandInSipServer server;
    const int port = CTestLoop::FreeUdpPort();
    const int metricsPort = FreeTcpPort();
    ASSERT_TRUE(StartRunning({"--headless", "--listen-ip", "127.0.0.1", "--listen-port", QString::number(port),
                              "--remote-ip", "127.0.0.1", "--remote-port", QString::number(server.Port()), "--metrics",
                              "127.0.0.1:" + QString::number(metricsPort)}));

    const auto before = HttpGet(metricsPort, "/metrics");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->head.rfind("HTTP/1.1 200", 0), 0u) << before->head;
    EXPECT_NE(before->head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << before->head;
    EXPECT_TRUE(PromtoolAccepts(before->body));
    std::map<std::string, double> first = Samples(before->body);
    EXPECT_EQ(first["sip_tunnel_up"], 1);
    EXPECT_EQ(first["sip_tunnel_users"], 0);
    EXPECT_EQ(first["sip_tunnel_relays"], 0);
    // Every reason the server counts, each a sample of its own.
    for (size_t i = 0; i < CTrafficCounters::kDropReasons; ++i) {
        const std::string name = "sip_tunnel_dropped_total{reason=\"" +
                                 std::string(CTrafficCounters::ReasonName(static_cast<DropReason>(i))) + "\"}";
        EXPECT_EQ(first.count(name), 1u) << name;
    }
    for (const char *family : {"process_resident_memory_bytes", "process_open_fds", "process_cpu_seconds_total",
                               "process_start_time_seconds", "process_max_fds"}) {
        EXPECT_GT(first[family], 0) << family;
        EXPECT_NE(before->body.find(std::string("# HELP ") + family + " "), std::string::npos) << family;
        EXPECT_NE(before->body.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
    }

    // A client that connects and never finishes its request must not hold
    // up the tunnel: the engine thread serves both.
    const int idle = ConnectTcp(metricsPort);
    ASSERT_GE(idle, 0);
    ASSERT_EQ(send(idle, "GET /met", 8, MSG_NOSIGNAL), 8);

    CTestTunnelUser alice(port);
    ASSERT_TRUE(RegisterRoundTrip(alice, server, "alice", "metrics-register"));
    CTestUdpSocket userMedia;
    CTestUdpSocket farMedia;
    const std::string invite = WithBody(alice.MakeRequest("INVITE", "alice", "bob", "metrics-call", 1),
                                        AudioSdp("127.0.0.1", userMedia.Port()));
    ASSERT_TRUE(alice.Send(invite));
    const auto atServer = server.Receive();
    ASSERT_TRUE(atServer);
    const size_t audio = atServer->bytes.find("m=audio ");
    ASSERT_NE(audio, std::string::npos);
    const int relayPort = std::stoi(atServer->bytes.substr(audio + 8));
    ASSERT_TRUE(server.SendTo(atServer->fromPort, WithBody(CStandInSipServer::MakeResponse(atServer->bytes, "200 OK"),
                                                           AudioSdp("127.0.0.1", farMedia.Port()))));
    ASSERT_TRUE(alice.Receive());
    const std::string toFar = RtpPacket(172, 'a');
    ASSERT_TRUE(userMedia.SendRaw(relayPort, CTestTunnelUser::WrapRTP(toFar)));
    ASSERT_EQ(farMedia.ReceiveBytes(), toFar);
    ASSERT_TRUE(farMedia.SendRaw(relayPort, RtpPacket(172, 'b')));
    ASSERT_TRUE(userMedia.ReceiveBytes());
    close(idle);

    const auto after = HttpGet(metricsPort, "/metrics");
    ASSERT_TRUE(after);
    EXPECT_TRUE(PromtoolAccepts(after->body));
    std::map<std::string, double> second = Samples(after->body);
    EXPECT_EQ(second["sip_tunnel_users"], 1);
    EXPECT_EQ(second["sip_tunnel_relays"], 1);
    // REGISTER and INVITE went up, their two answers came down.
    for (const char *direction : {"from_user", "to_server", "from_server", "to_user"}) {
        const std::string name = std::string("sip_tunnel_sip_messages_total{direction=\"") + direction + "\"}";
        EXPECT_EQ(second[name], 2) << name;
    }
    // One packet each way: both arrived at the relay and both left it.
    EXPECT_EQ(second["sip_tunnel_media_packets_total{direction=\"received\"}"], 2);
    EXPECT_EQ(second["sip_tunnel_media_packets_total{direction=\"sent\"}"], 2);
    const double received = second["sip_tunnel_media_bytes_total{direction=\"received\"}"];
    const double sent = second["sip_tunnel_media_bytes_total{direction=\"sent\"}"];
    EXPECT_EQ(received, sent) << "the envelope is as long one way as the other";
    EXPECT_GT(received, 2 * 172);
    EXPECT_GE(second["process_cpu_seconds_total"], first["process_cpu_seconds_total"]);
    EXPECT_EQ(second["sip_tunnel_calls_total{event=\"started\"}"], 1);
    EXPECT_EQ(second["sip_tunnel_calls_total{event=\"ended\"}"], 0);
    EXPECT_EQ(second["sip_tunnel_diagnostic_log_failures_total"], 0);

    // The status page has "/"; a path that nothing serves is not found.
    const auto elsewhere = HttpGet(metricsPort, "/nothing-here");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->head.rfind("HTTP/1.1 404", 0), 0u) << elsewhere->head;
    EXPECT_EQ(StopWith(SIGTERM), 0);
}

// The HTTP listener is a bounded guest: of a crowd of idle connections it
// keeps at most 16 (the rest are closed at once), they cost the process no
// descriptor beyond the listener's own reserve, they are closed after the
// idle limit, users are served all the while, and a scrape succeeds after.
TEST_F(HeadlessTest, IdleHttpConnectionsAreBoundedAndClosed)
{
    constexpr int kIdle = 100;
    constexpr int kKept = 16;
    CStandInSipServer server;
    const int port = CTestLoop::FreeUdpPort();
    const int metricsPort = FreeTcpPort();
    ASSERT_TRUE(StartRunning({"--headless", "--listen-ip", "127.0.0.1", "--listen-port", QString::number(port),
                              "--remote-ip", "127.0.0.1", "--remote-port", QString::number(server.Port()), "--metrics",
                              "127.0.0.1:" + QString::number(metricsPort)}));
    const auto pid = static_cast<pid_t>(process_.processId());
    const auto descriptors = [pid] {
        return static_cast<int>(QDir(QString("/proc/%1/fd").arg(pid))
                                    .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                                    .size());
    };
    ASSERT_TRUE(HttpGet(metricsPort, "/metrics"));
    CTestLoop::PumpFor(std::chrono::milliseconds(100));
    const int before = descriptors();

    std::vector<int> clients;
    const auto connected = std::chrono::steady_clock::now();
    for (int i = 0; i < kIdle; ++i) {
        const int fd = ConnectTcp(metricsPort);
        ASSERT_GE(fd, 0) << i;
        clients.push_back(fd);
    }
    // A client that sent nothing and finds its socket readable was closed.
    std::vector<bool> closed(clients.size(), false);
    const auto closedCount = [&] {
        int count = 0;
        for (size_t i = 0; i < clients.size(); ++i) {
            if (!closed[i]) {
                pollfd end{clients[i], POLLIN, 0};
                std::array<char, 16> byte;
                closed[i] = poll(&end, 1, 0) == 1 && recv(clients[i], byte.data(), byte.size(), MSG_DONTWAIT) <= 0;
            }
            count += closed[i] ? 1 : 0;
        }
        return count;
    };
    EXPECT_TRUE(CTestLoop::PumpUntil([&] { return closedCount() >= kIdle - kKept; }, std::chrono::milliseconds(4000)))
        << closedCount() << " closed";
    // Kept ones are closed only at their idle limit (5 s after they came).
    if (std::chrono::steady_clock::now() - connected < std::chrono::milliseconds(4500)) {
        EXPECT_EQ(closedCount(), kIdle - kKept) << "more than the bound turned away";
    }
    EXPECT_LE(descriptors(), before) << "the connections took descriptors from the process's pool";

    CTestTunnelUser alice(port);
    EXPECT_TRUE(RegisterRoundTrip(alice, server, "alice", "idle-crowd"));

    EXPECT_TRUE(CTestLoop::PumpUntil([&] { return closedCount() == kIdle; }, std::chrono::milliseconds(10000)))
        << closedCount() << " closed";
    for (const int fd : clients)
        close(fd);
    const auto scrape = HttpGet(metricsPort, "/metrics");
    ASSERT_TRUE(scrape);
    EXPECT_EQ(scrape->head.rfind("HTTP/1.1 200", 0), 0u) << scrape->head;
    EXPECT_EQ(Samples(scrape->body)["sip_tunnel_users"], 1);

    // At its descriptor limit (lowered to its lowest free number, so no new
    // socket can be had) the server still answers a scrape from its reserve.
    std::set<int> open;
    for (const QString &name :
         QDir(QString("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        open.insert(name.toInt());
    int lowestFree = 0;
    while (open.count(lowestFree) != 0)
        ++lowestFree;
    rlimit saved{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
    const rlimit lowered{static_cast<rlim_t>(lowestFree), saved.rlim_max};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);
    const auto atLimit = HttpGet(metricsPort, "/metrics");
    prlimit(pid, RLIMIT_NOFILE, &saved, nullptr);
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(atLimit->head.rfind("HTTP/1.1 200", 0), 0u) << atLimit->head;
    EXPECT_EQ(StopWith(SIGTERM), 0);
}

// The families a scrape serves, by their TYPE lines.
std::set<std::string> Families(const std::string &body)
{
    std::set<std::string> names;
    const std::string type = "\n# TYPE ";
    for (std::size_t at = body.find(type); at != std::string::npos; at = body.find(type, at + 1)) {
        const std::size_t start = at + type.size();
        names.insert(body.substr(start, body.find(' ', start) - start));
    }
    return names;
}

// Every metric README names is served under that name: by one engine, or
// (the workers' own families) by a supervisor of two.
TEST_F(HeadlessTest, EveryMetricNamedInTheReadmeIsServed)
{
    QFile readme(QString(STS_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    const std::string text = readme.readAll().toStdString();
    std::set<std::string> named;
    const std::regex metric("\\b((sip_tunnel|process)_[a-z_]*[a-z])\\b");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), metric); it != std::sregex_iterator(); ++it)
        named.insert((*it)[1]);
    ASSERT_GT(named.size(), 5u);

    std::set<std::string> served;
    for (const QString workers : {"1", "2"}) {
        SCOPED_TRACE(workers.toStdString());
        const int metricsPort = FreeTcpPort();
        ASSERT_TRUE(StartRunning({"--headless", "--listen-ip", "127.0.0.1", "--listen-port",
                                  QString::number(CTestLoop::FreeUdpPort()), "--remote-ip", "127.0.0.1", "--workers",
                                  workers, "--metrics", "127.0.0.1:" + QString::number(metricsPort)}));
        const auto scrape = HttpGet(metricsPort, "/metrics");
        ASSERT_TRUE(scrape);
        served.merge(Families(scrape->body));
        EXPECT_EQ(StopWith(SIGTERM), 0);
    }
    for (const std::string &name : named)
        EXPECT_EQ(served.count(name), 1u) << name << " is named in README but not served";
}

} // namespace
