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

#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>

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

    // The status page has "/"; a path that nothing serves is not found.
    const auto elsewhere = HttpGet(metricsPort, "/nothing-here");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->head.rfind("HTTP/1.1 404", 0), 0u) << elsewhere->head;
    EXPECT_EQ(StopWith(SIGTERM), 0);
}

} // namespace
