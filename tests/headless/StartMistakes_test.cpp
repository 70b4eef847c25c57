// The operator's likely start mistakes, each with the exact message and exit
// status of the real program: a taken or privileged Listen Port, a Listen IP
// that does not resolve or cannot be found, a media range holding the
// server's own ports, a diagnostic log that cannot be written, and an empty
// Listen IP (derived, told, and used in the SDP).
#include "HeadlessFixture.h"
#include "HttpProbe.h"

#include "mock/RoundTrip.h"
#include "mock/SampleSip.h"
#include "mock/StandInSipServer.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"
#include "mock/TestUdpSocket.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string kPrefix = "sip-tunnel-server: ";

// A way to run the program that a row needs, or the reason it cannot here.
struct Runner {
    QString program; // empty: the server itself
    QStringList lead;
    std::string skip;
};

bool Works(const QString &program, const QStringList &args)
{
    QProcess probe;
    probe.start(program, args);
    return probe.waitForFinished(HeadlessTest::kWaitMs) && probe.exitStatus() == QProcess::NormalExit &&
           probe.exitCode() == 0;
}

// As an unprivileged user: this one when it is not root, else nobody through
// setpriv with every capability dropped.
Runner Unprivileged()
{
    int lowest = 1024;
    std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> lowest;
    if (lowest <= 1023)
        return {{}, {}, "every port is unprivileged here (ip_unprivileged_port_start)"};
    if (geteuid() != 0)
        return {};
    const QStringList drop = {"--reuid=65534", "--regid=65534", "--clear-groups", "--bounding-set=-all",
                              "--inh-caps=-all"};
    if (!Works("/usr/bin/setpriv", drop + QStringList{"true"}))
        return {{}, {}, "running as root and setpriv cannot drop to nobody"};
    return {"/usr/bin/setpriv", drop, {}};
}

// In a network namespace of its own: no name lookup or route leaves the machine.
Runner Isolated()
{
    if (!Works("/usr/bin/unshare", {"-n", "true"}))
        return {{}, {}, "no network namespace may be made here"};
    return {"/usr/bin/unshare", {"-n"}, {}};
}

TEST_F(HeadlessTest, StartMistakesSayWhatAndWhyWithTheirExitStatus)
{
    CTestUdpSocket holder; // holds a port on 127.0.0.1: the Listen Port binds every address
    const std::string taken = std::to_string(holder.Port());
    const int port = CTestLoop::FreeUdpPort();
    const std::string listen = std::to_string(port);
    const std::string range = std::to_string(port - 4) + "-" + std::to_string(port + 4);
    const int metricsPort = port + 2;
    const QString config = WorkFile("server.conf");
    {
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(("RemoteIP = 127.0.0.1\nListenPort = " + listen + "\nMediaPorts = " + range + "\n").c_str());
    }

    struct Row {
        const char *name;
        std::function<Runner()> runner;
        QStringList args;
        int status;
        std::string message; // the whole of stderr
    };
    const std::vector<Row> rows = {
        {"Listen Port taken",
         {},
         {"--listen-ip", "127.0.0.1", "--listen-port", QString::fromStdString(taken), "--remote-ip", "127.0.0.1"},
         1,
         kPrefix + "cannot open the Listen Port: UDP 0.0.0.0:" + taken +
             " (every IPv4 address): Address already in use; another program (or another sip-tunnel-server) "
             "holds the port; `ss -ulpn 'sport = :" +
             taken + "'` shows which: stop it or choose another ListenPort\n"},
        {"low Listen Port as an unprivileged user",
         Unprivileged,
         {"--listen-ip", "127.0.0.1", "--listen-port", "1023", "--remote-ip", "127.0.0.1"},
         1,
         kPrefix + "cannot open the Listen Port: UDP 0.0.0.0:1023 (every IPv4 address): Permission denied; a port "
                   "below 1024 needs CAP_NET_BIND_SERVICE: for the service install the drop-in "
                   "/usr/share/doc/sip-tunnel-server/low-port.conf (systemctl edit sip-tunnel-server), or choose "
                   "a ListenPort from 1024\n"},
        {"Listen IP that does not resolve",
         Isolated,
         {"--listen-ip", "nonexistent.invalid", "--remote-ip", "127.0.0.1"},
         1,
         kPrefix + "cannot resolve the Listen IP \"nonexistent.invalid\" (ListenIP): give a dotted IPv4 address or "
                   "a name this host resolves\n"},
        {"empty Listen IP without a route to the SIP server",
         Isolated,
         {"--remote-ip", "192.0.2.1"},
         1,
         kPrefix + "ListenIP is empty and this host has no address towards the SIP server 192.0.2.1:5060 (Network "
                   "is unreachable): set ListenIP (--listen-ip) to the address users reach\n"},
        {"media range holding the Listen Port, on the command line",
         {},
         {"--listen-port", QString::fromStdString(listen), "--remote-ip", "127.0.0.1", "--media-ports",
          QString::fromStdString(range)},
         2,
         kPrefix + "MediaPorts " + range + " holds the ListenPort " + listen +
             ": choose a range without it, or another port\n"},
        {"media range holding the Listen Port, in the config file",
         {},
         {"--config", config},
         78,
         kPrefix + config.toStdString() + ": MediaPorts " + range + " holds the ListenPort " + listen +
             ": choose a range without it, or another port\n"},
        {"media range holding the metrics port",
         {},
         {"--config", config, "--listen-port", QString::number(port - 20), "--metrics",
          "127.0.0.1:" + QString::number(metricsPort)},
         2,
         kPrefix + "MediaPorts " + range + " holds the metrics port of MetricsListen " + std::to_string(metricsPort) +
             ": choose a range without it, or another port\n"},
        {"media range the relays would refuse",
         {},
         {"--remote-ip", "127.0.0.1", "--media-ports", "1000-1023"},
         2,
         kPrefix + "--media-ports: \"1000-1023\" is not a range MIN-MAX of ports from 1024 to 65535 that holds an "
                   "even port\nusage: sip-tunnel-server --headless [--config FILE] [OPTION...]\n"
                   "       sip-tunnel-server --reload PID\n"
                   "       sip-tunnel-server --help | --version\nTry 'sip-tunnel-server --help'.\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Runner runner = row.runner ? row.runner() : Runner{};
        if (!runner.skip.empty()) {
            std::cout << "[  SKIPPED ] " << row.name << ": " << runner.skip << "\n";
            continue;
        }
        const QStringList args = QStringList{"--headless"} + row.args;
        const int status = runner.program.isEmpty()
                               ? RunToEnd(args)
                               : RunToEnd(runner.program, runner.lead + QStringList{program_} + args);
        EXPECT_EQ(status, row.status) << err_;
        // From the program's first line on (a sanitizer or setpriv may speak first).
        const std::size_t first = err_.find(kPrefix);
        EXPECT_EQ(first == std::string::npos ? err_ : err_.substr(first), row.message);
        EXPECT_EQ(out_, "");
    }
}

// The log is reported once, with its path and the system's reason, counted
// in the metrics while it cannot be written, and tried again on SIGHUP.
TEST_F(HeadlessTest, DiagnosticLogThatCannotBeWrittenIsToldOnceCountedAndRetriedOnHangUp)
{
    // A directory where the log should be: no file can be opened there, even by root.
    ASSERT_TRUE(QDir(workDir_.path()).mkdir("TunnelServerLog.txt"));
    CStandInSipServer server;
    const int port = CTestLoop::FreeUdpPort();
    const int metricsPort = FreeTcpPort();
    ASSERT_TRUE(StartRunning({"--headless", "--listen-ip", "127.0.0.1", "--listen-port", QString::number(port),
                              "--remote-ip", "127.0.0.1", "--remote-port", QString::number(server.Port()),
                              "--diagnostic", "--metrics", "127.0.0.1:" + QString::number(metricsPort)}));
    const std::string path = QDir(workDir_.path()).canonicalPath().toStdString() + "/TunnelServerLog.txt";
    const std::string told = kPrefix + "cannot open the diagnostic log " + path +
                             ": Is a directory; its records are lost (counted in "
                             "sip_tunnel_diagnostic_log_failures_total) until SIGHUP tries again\n";
    ASSERT_TRUE(WaitForError(told)) << err_;
    // The start line names the log first.
    EXPECT_LT(err_.find("diagnostic log " + path + ", metrics"), err_.find(told)) << err_;

    CTestTunnelUser user(port);
    EXPECT_TRUE(RegisterRoundTrip(user, server, "lena", "log-1"));
    const auto scrape = HttpGet(metricsPort, "/metrics");
    ASSERT_TRUE(scrape);
    // The opening at start, then the REGISTER both ways and its answer both ways.
    EXPECT_EQ(Samples(scrape->body)["sip_tunnel_diagnostic_log_failures_total"], 5) << scrape->body;

    ASSERT_TRUE(QDir(workDir_.path()).rmdir("TunnelServerLog.txt"));
    kill(static_cast<pid_t>(process_.processId()), SIGHUP);
    ASSERT_TRUE(WaitForError("SIGHUP: the diagnostic log is reopened with its next record\n"));
    EXPECT_TRUE(RegisterRoundTrip(user, server, "lena", "log-2"));
    QFile log(WorkFile("TunnelServerLog.txt"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_NE(log.readAll().indexOf("log-2"), -1);
    EXPECT_EQ(StopWith(SIGTERM), 0);
    // Told once for the whole time it failed.
    EXPECT_EQ(err_.find(told), err_.rfind(told)) << err_;
}

// Without a Listen IP the server takes its address towards the SIP server,
// says so, and gives users that address in the SDP and the relays.
TEST_F(HeadlessTest, EmptyListenIpIsDerivedToldAndUsedInTheSdp)
{
    CStandInSipServer server;
    const int port = CTestLoop::FreeUdpPort();
    const std::string remote = "127.0.0.1:" + std::to_string(server.Port());
    ASSERT_TRUE(StartRunning({"--headless", "--listen-port", QString::number(port), "--remote-ip", "127.0.0.1",
                              "--remote-port", QString::number(server.Port())}));
    ASSERT_TRUE(WaitForError(kPrefix +
                             "ListenIP is empty: users are given 127.0.0.1, this host's address towards "
                             "the SIP server " +
                             remote +
                             " (asked of the kernel); set ListenIP if users reach the server at another address\n"));
    EXPECT_NE(err_.find(kPrefix + "version 5.4, users on UDP port " + std::to_string(port) +
                        " at 127.0.0.1 (derived), SIP server " + remote + ", media ports 1024-65532"),
              std::string::npos)
        << err_;

    CTestTunnelUser user(port);
    ASSERT_TRUE(RegisterRoundTrip(user, server, "uma", "derived-1"));
    CTestUdpSocket media;
    ASSERT_TRUE(user.Send(samplesip::WithBody(user.MakeRequest("INVITE", "uma", "vic", "derived-2"),
                                              samplesip::AudioSdp("127.0.0.1", media.Port()))));
    const auto invite = server.Receive();
    ASSERT_TRUE(invite);
    EXPECT_NE(invite->bytes.find("c=IN IP4 127.0.0.1\r\n"), std::string::npos) << invite->bytes;
    EXPECT_EQ(StopWith(SIGTERM), 0);
    EXPECT_NE(err_.find(kPrefix + "stopped; live at the stop: users 1, relays 1\n"), std::string::npos) << err_;
}

} // namespace
