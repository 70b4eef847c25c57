// The server program without a window: options, the config file, settings,
// start, the running line, rates, and a clean stop on SIGINT and SIGTERM.
// Runs the real binary.
#include "HeadlessFixture.h"

#include "mock/RoundTrip.h"
#include "mock/SampleSip.h"
#include "mock/StandInSipServer.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"

#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = HeadlessTest::kWaitMs;
constexpr const char *kRunning = HeadlessTest::kRunning;

// Both runs exit 0 and write to stdout only; err_ checked below is from the --help run, since
// RunToEnd clears it.
TEST_F(HeadlessTest, VersionAndHelp)
{
    EXPECT_EQ(RunToEnd({"--version"}), 0);
    EXPECT_EQ(out_, "sip-tunnel-server 5.4\n");
    EXPECT_EQ(RunToEnd({"--help"}), 0);
    EXPECT_NE(out_.find("usage: sip-tunnel-server --headless"), std::string::npos);
    // Every setting with its option, its name and its default.
    for (const char *line :
         {"--listen-port PORT", "setting ListenPort, default 8891", "--remote-port PORT",
          "setting RemotePort, default 5060", "--diagnostic, --no-diagnostic", "setting Diagnostic, default 0",
          "--show-rates, --no-show-rates", "--metrics ADDRESS:PORT", "setting MetricsListen, default empty",
          "--config FILE", "--media-ports MIN-MAX", "setting MediaPorts, default 1024-65532"})
        EXPECT_NE(out_.find(line), std::string::npos) << line;
    EXPECT_EQ(err_, "");
}

// Each bad argument must exit 2, start stderr with the program name and the message naming the
// option, then show the usage, and leave stdout empty.
TEST_F(HeadlessTest, BadArgumentsNameTheOptionAndExitTwo)
{
    struct Row {
        QStringList args;
        std::string message;
    };
    const std::vector<Row> rows = {
        {{"--headless", "--bogus"}, "unknown option --bogus"},
        {{"--headless", "--no-listen-port"}, "unknown option --no-listen-port"},
        {{"--headless", "--listen-port"}, "--listen-port needs a value"},
        {{"--headless", "--config"}, "--config needs a value"},
        {{"--headless", "--config="}, "--config needs a file name"},
        {{"--headless", "--listen-port", "abc"}, "--listen-port: \"abc\" is not a port from 1 to 65535"},
        {{"--headless", "--listen-port", "99999999"}, "--listen-port: \"99999999\" is not a port"},
        {{"--headless", "--listen-port", "0"}, "--listen-port: \"0\" is not a port"},
        {{"--headless", "--listen-port", "65536"}, "--listen-port: \"65536\" is not a port"},
        {{"--headless", "--remote-port=-5060"}, "--remote-port: \"-5060\" is not a port"},
        {{"--headless", "--remote-port=+"}, "--remote-port: \"+\" is not a port"},
        {{"--headless", "--listen-port", "12x"}, "--listen-port: \"12x\" is not a port"},
        {{"--headless", "--listen-ip", "1.2.3.999"}, "--listen-ip: \"1.2.3.999\" is not an IPv4 address or host name"},
        {{"--headless", "--remote-ip", "sip server"}, "--remote-ip: \"sip server\" is not an IPv4"},
        {{"--headless", "--remote-ip", "-sip.example"}, "--remote-ip: \"-sip.example\" is not an IPv4"},
        {{"--headless", "--metrics", "127.0.0.1"}, "--metrics: \"127.0.0.1\" is not IPV4-ADDRESS:PORT"},
        {{"--headless", "--metrics", "127.0.0.1:0"}, "--metrics: \"127.0.0.1:0\" is not IPV4-ADDRESS:PORT"},
        {{"--headless", "--metrics", "localhost:9470"}, "--metrics: \"localhost:9470\" is not IPV4-ADDRESS:PORT"},
        {{"--headless", "--show-rates=1"}, "--show-rates takes no value"},
        {{"--headless=yes"}, "--headless takes no value"},
        {{"--headless", "stray"}, "unexpected argument \"stray\""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args.join(' ').toStdString());
        EXPECT_EQ(RunToEnd(row.args), 2);
        // rfind from position 0 can only match at 0, so this is a starts-with test.
        EXPECT_EQ(err_.rfind("sip-tunnel-server: " + row.message, 0), 0u) << err_;
        EXPECT_NE(err_.find("usage:"), std::string::npos);
        EXPECT_EQ(out_, "");
    }
    // Rejected arguments never create the settings store.
    EXPECT_FALSE(QFile::exists(SettingsFile()));
}

// A bad config file exits 78, and the message starts with the file's path, a colon and the line
// number of the first bad line.
TEST_F(HeadlessTest, BadConfigFilesNameTheFileAndLineAndExitSeventyEight)
{
    struct Row {
        const char *name;
        std::string text;
        std::string message; // how the line goes on after "sip-tunnel-server: FILE"
    };
    const std::vector<Row> rows = {
        {"port out of range", "# service\nRemoteIP = 127.0.0.1\nListenPort = 70000\n",
         ":3: ListenPort: \"70000\" is not a port from 1 to 65535"},
        {"unknown name", "[General]\nListenPrt = 8891\n", ":2: unknown setting \"ListenPrt\""},
        {"no equals sign", "RemoteIP = 127.0.0.1\n\nListenPort 8891\n", ":3: not Name = value"},
        {"other section", "[Server]\nListenPort = 8891\n", ":1: unknown section [Server] (only [General])"},
        {"set twice", "RemotePort = 5060\n; again\nRemotePort = 5061\n", ":3: RemotePort is set twice"},
        {"switch", "Diagnostic = maybe\n", ":1: Diagnostic: \"maybe\" is not 0 or 1"},
        {"address", "RemoteIP = sip..example.net\n", ":1: RemoteIP: \"sip..example.net\" is not an IPv4"},
        {"metrics", "MetricsListen = 127.0.0.1:99999\r\n", ":1: MetricsListen: \"127.0.0.1:99999\" is not"},
        {"NUL byte", std::string("RemoteIP = 127.0.0.1\nListenIP = 1\0", 35), ":2: a NUL byte"},
        // What the relays would refuse is refused here, by the same rule.
        {"media range below 1024", "RemoteIP = 127.0.0.1\nMediaPorts = 1000-2000\n",
         ":2: MediaPorts: \"1000-2000\" is not a range MIN-MAX of ports from 1024 to 65535 that holds an even port"},
        {"relays bound", "MaxRelays = 0\n", ":1: MaxRelays: \"0\" is not a whole number from 1 to 10000000 or auto"},
    };
    // One path for every row, truncated each time, so each run sees only that row's text.
    const QString path = WorkFile("server.conf");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(row.text.data(), static_cast<qint64>(row.text.size()));
        file.close();
        EXPECT_EQ(RunToEnd({"--headless", "--config", path}), 78);
        EXPECT_EQ(err_.rfind("sip-tunnel-server: " + path.toStdString() + row.message, 0), 0u) << err_;
        EXPECT_EQ(out_, "");
    }

    // Files that cannot be read at all.
    const std::vector<std::pair<QString, std::string>> unreadable = {
        {workDir_.path() + "/missing.conf", ": cannot read: No such file or directory\n"},
        {workDir_.path(), ": cannot read: not a regular file\n"},
    };
    // Here the whole of stderr is compared: a missing file gives the system's error text, and a
    // directory is refused as not a regular file.
    for (const auto &[name, message] : unreadable) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(RunToEnd({"--headless", "--config=" + name}), 78);
        EXPECT_EQ(err_, "sip-tunnel-server: " + name.toStdString() + message);
    }
}

TEST_F(HeadlessTest, ConfigFileReplacesTheStoreAndOptionsOverrideIt)
{
    CStandInSipServer server;
    const int port = CTestLoop::FreeUdpPort();
    // The store names a SIP server that is not there: with --config it is not read.
    {
        // The block ends the QSettings object so the values are written to the file before the
        // server starts.
        QSettings store(SettingsFile(), QSettings::IniFormat);
        store.setValue("RemoteIP", QByteArray("127.0.0.99"));
        store.setValue("RemotePort", 1u);
    }
    QFile file(WorkFile("server.conf"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QString("# the tunnel\n[General]\n  ListenPort=%1\r\nRemoteIP = 127.0.0.1\nRemotePort = 1\n"
                       "Diagnostic = yes\nShowRates = on\n")
                   .arg(port)
                   .toUtf8());
    file.close();

    ASSERT_TRUE(StartRunning({"--headless", "--config", file.fileName(), "--remote-port",
                              QString::number(server.Port()), "--no-diagnostic"}));
    CTestTunnelUser user(port);
    EXPECT_TRUE(RegisterRoundTrip(user, server, "ines", "config-1"));
    // A rates line on stdout shows that ShowRates = on from the file took effect.
    EXPECT_TRUE(WaitForOutput("outbound 0 B/s, inbound 0 B/s\n"));
    EXPECT_EQ(StopWith(SIGTERM), 0);
    // No log file: --no-diagnostic overrode Diagnostic = yes from the file.
    EXPECT_FALSE(QFile::exists(WorkFile("TunnelServerLog.txt")));
}

// The console takes any number; without a config file, a stored value that
// headless mode cannot use is named with the store's file.
TEST_F(HeadlessTest, UnusableStoredValueExitsSeventyEightUnlessAnOptionReplacesIt)
{
    {
        QSettings store(SettingsFile(), QSettings::IniFormat);
        store.setValue("ListenPort", 99999u);
        store.setValue("RemoteIP", QByteArray("127.0.0.1"));
    }
    // Without --config the unusable stored port exits 78, and the message names the store's file
    // with no line number.
    EXPECT_EQ(RunToEnd({"--headless"}), 78);
    EXPECT_EQ(err_, "sip-tunnel-server: " + SettingsFile().toStdString() +
                        ": ListenPort: \"99999\" is not a port from 1 to 65535\n");

    const int port = CTestLoop::FreeUdpPort();
    // The option replaces the stored 99999, and RemoteIP still comes from the store, so the server
    // runs.
    ASSERT_TRUE(StartRunning({"--headless", "--listen-port", QString::number(port)}));
    EXPECT_EQ(StopWith(SIGTERM), 0);
}

TEST_F(HeadlessTest, MissingOrUnresolvableSipServerExitsOne)
{
    // No remote SIP server from any source exits 1, not the 2 for bad arguments or the 78 for bad
    // configuration.
    EXPECT_EQ(RunToEnd({"--headless", "--listen-port", QString::number(CTestLoop::FreeUdpPort())}), 1);
    EXPECT_EQ(err_, "sip-tunnel-server: no remote SIP server: give --remote-ip or set RemoteIP\n");
    EXPECT_EQ(out_, "");

    // In a network namespace of its own the lookup cannot leave the machine.
    if (access("/usr/bin/unshare", X_OK) != 0 || RunToEnd("/usr/bin/unshare", {"-n", "true"}) != 0)
        GTEST_SKIP() << "no network namespace for the lookup";
    // The .invalid name is reserved and never resolves, and with no network the lookup ends
    // quickly with exit 1.
    EXPECT_EQ(RunToEnd("/usr/bin/unshare", {"-n", program_, "--headless", "--remote-ip", "nonexistent.invalid"}), 1);
    EXPECT_EQ(err_, "sip-tunnel-server: cannot resolve the remote SIP server \"nonexistent.invalid\"\n");
    EXPECT_EQ(out_, "");
}

TEST_F(HeadlessTest, RunsTunnelsShowsRatesAndStopsCleanlyOnEitherSignal)
{
    CStandInSipServer server;
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        out_.clear();
        const int port = CTestLoop::FreeUdpPort();
        ASSERT_TRUE(StartRunning({"--headless", "--listen-ip", "127.0.0.1", "--listen-port", QString::number(port),
                                  "--remote-ip", "127.0.0.1", "--remote-port=" + QString::number(server.Port()),
                                  "--show-rates", "--diagnostic"}));
        CTestTunnelUser user(port);
        EXPECT_TRUE(RegisterRoundTrip(user, server, "nora", "headless-1"));

        EXPECT_TRUE(WaitForOutput("outbound 0 B/s, inbound 0 B/s\n"));
        EXPECT_EQ(StopWith(signal), 0);
        // --diagnostic writes the log into the working directory; it is removed so the second
        // round proves the log is written again.
        EXPECT_TRUE(QFile::exists(workDir_.path() + "/TunnelServerLog.txt"));
        QFile::remove(workDir_.path() + "/TunnelServerLog.txt");
    }
    // Running from options alone never creates the settings store.
    EXPECT_FALSE(QFile::exists(SettingsFile()));
}

TEST_F(HeadlessTest, KeepsRunningWhenItsOutputIsNoLongerRead)
{
    // Spawned by hand: QProcess keeps its end of the pipe open.
    CStandInSipServer server;
    const int port = CTestLoop::FreeUdpPort();
    const std::string program = program_.toStdString();
    const std::string listenPort = std::to_string(port);
    const std::string remotePort = std::to_string(server.Port());
    std::vector<std::string> args = {program,     "--headless",    "--listen-port", listenPort,    "--remote-ip",
                                     "127.0.0.1", "--remote-port", remotePort,      "--show-rates"};
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    // Both ends are close-on-exec; only the copy dup2'd onto stdout reaches the child, and closing
    // the parent's write end below leaves the child as the only writer, so closing out[0] later
    // leaves the pipe with no reader at all.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, workDir_.path().toLocal8Bit().constData());
    const std::string config = "XDG_CONFIG_HOME=" + config_.path().toStdString();
    // The child's whole environment is this one variable.
    std::vector<char *> env = {const_cast<char *>(config.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    // Read the running line, then stop reading: the next rates line goes
    // into a pipe without a reader.
    std::string line;
    char byte = 0;
    pollfd readable{out[0], POLLIN, 0};
    // Reads one byte at a time so nothing past the running line is consumed; each byte waits at
    // most kWaitMs.
    while (line.find('\n') == std::string::npos && poll(&readable, 1, kWaitMs) == 1 && read(out[0], &byte, 1) == 1)
        line += byte;
    close(out[0]);
    EXPECT_EQ(line, kRunning);
    int status = 0;
    // With --show-rates a rates line goes to the reader-less pipe during these 2.5 s; waitpid with
    // WNOHANG returns 0 while the child still runs, and it is asked every 50 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    pid_t ended = 0;
    while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
        ended = waitpid(pid, &status, WNOHANG);
        usleep(50000);
    }
    EXPECT_EQ(ended, 0) << "ended with status " << status;
    if (ended == 0) {
        CTestTunnelUser user(port);
        // Still forwarding proves the tunnel works, not merely that the process is alive.
        ASSERT_TRUE(user.Send(user.MakeRegister("pia", "pipe-1")));
        EXPECT_TRUE(server.Receive());
        kill(pid, SIGTERM);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Even after writes failed, SIGTERM must give a normal exit with status 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// Everything comes from the store, with no options; its bytes are compared before and after to
// show the server never writes back.
TEST_F(HeadlessTest, UnsetValuesComeFromTheSettingsWhichStayUnchanged)
{
    CStandInSipServer server;
    const int port = CTestLoop::FreeUdpPort();
    {
        QSettings store(SettingsFile(), QSettings::IniFormat);
        store.setValue("ListenPort", static_cast<uint>(port));
        store.setValue("RemoteIP", QByteArray("127.0.0.1"));
        store.setValue("RemotePort", static_cast<uint>(server.Port()));
    }
    QFile file(SettingsFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();

    ASSERT_TRUE(StartRunning({"--headless"}));
    CTestTunnelUser user(port);
    ASSERT_TRUE(user.Send(user.MakeRegister("olga", "settings-1")));
    EXPECT_TRUE(server.Receive());
    EXPECT_EQ(StopWith(SIGTERM), 0);
    // Diagnostic was off in the settings: no log.
    EXPECT_FALSE(QFile::exists(workDir_.path() + "/TunnelServerLog.txt"));

    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
}

// The relay port range comes from --media-ports, else from the setting; a
// bad one is an error that says what is wrong.
TEST_F(HeadlessTest, MediaPortsFromTheOptionOrTheSettingsABadRangeExitsTwo)
{
    // Against the rule from 1024 to 65535 that holds an even port: "2000" has no dash, 1000 is
    // below 1024, 3000-2000 is reversed, 40001-40001 holds no even port, 70000 is above 65535,
    // "a-b" is not numbers, and "" is empty; each exits 2 and quotes the range.
    for (const char *range : {"2000", "1000-2000", "3000-2000", "40001-40001", "20000-70000", "a-b", ""}) {
        SCOPED_TRACE(range);
        EXPECT_EQ(RunToEnd({"--headless", "--listen-port", QString::number(CTestLoop::FreeUdpPort()), "--remote-ip",
                            "127.0.0.1", "--media-ports", range}),
                  2);
        EXPECT_NE(err_.find("\"" + std::string(range) + "\""), std::string::npos) << err_;
        EXPECT_NE(err_.find("not a range MIN-MAX"), std::string::npos) << err_;
        EXPECT_EQ(out_, "");
    }
    {
        QSettings store(SettingsFile(), QSettings::IniFormat);
        // The same kind of fault in the store is a configuration error, 78, not an argument error,
        // 2.
        store.setValue("MediaPorts", QByteArray("1024 to 2048"));
    }
    // A stored value headless mode cannot use is a configuration error.
    EXPECT_EQ(RunToEnd({"--headless", "--listen-port", QString::number(CTestLoop::FreeUdpPort()), "--remote-ip",
                        "127.0.0.1"}),
              78);
    EXPECT_NE(err_.find("\"1024 to 2048\""), std::string::npos) << err_;

    // The option wins over the bad setting; a range of one even port makes
    // the call's relay port known in advance.
    CStandInSipServer server;
    // FreeUdpPortRange gives the base of two free ports, or 0 when it finds none.
    const int base = CTestLoop::FreeUdpPortRange(2);
    ASSERT_NE(base, 0);
    const int port = CTestLoop::FreeUdpPort();
    ASSERT_TRUE(StartRunning({"--headless", "--listen-ip", "127.0.0.1", "--listen-port", QString::number(port),
                              "--remote-ip", "127.0.0.1", "--remote-port", QString::number(server.Port()),
                              "--media-ports=" + QString::number(base) + "-" + QString::number(base + 1)}));
    CTestTunnelUser user(port);
    ASSERT_TRUE(user.Send(samplesip::WithBody(user.MakeRequest("INVITE", "rita", "sam", "ranged-1"),
                                              samplesip::AudioSdp("127.0.0.1", 4000))));
    const auto invite = server.Receive();
    ASSERT_TRUE(invite);
    EXPECT_NE(invite->bytes.find("m=audio " + std::to_string(base) + " RTP/AVP"), std::string::npos) << invite->bytes;
    EXPECT_EQ(StopWith(SIGTERM), 0);
}

// The summary lines: what lives now, and what happened since the line before
// (a call started and ended, a datagram dropped), each event in one line.
TEST_F(HeadlessTest, SummaryLinesTellWhatHappenedSinceTheLast)
{
    CStandInSipServer server;
    const int port = CTestLoop::FreeUdpPort();
    // A one-second summary period; the first summary, with nothing yet, shows the line goes to
    // stderr in full.
    ASSERT_TRUE(
        StartRunning({"--headless", "--listen-ip", "127.0.0.1", "--listen-port", QString::number(port), "--remote-ip",
                      "127.0.0.1", "--remote-port", QString::number(server.Port()), "--summary-period", "1"}));
    ASSERT_TRUE(WaitForError("sip-tunnel-server: summary: users 0, relays 0; since the last: calls started 0, ended "
                             "0, dropped none\n"));
    CTestTunnelUser user(port);
    ASSERT_TRUE(RegisterRoundTrip(user, server, "wes", "summary-1"));
    CTestUdpSocket media;
    ASSERT_TRUE(user.Send(samplesip::WithBody(user.MakeRequest("INVITE", "wes", "xia", "summary-2"),
                                              samplesip::AudioSdp("127.0.0.1", media.Port()))));
    ASSERT_TRUE(server.Receive());
    ASSERT_TRUE(user.Send(user.MakeRequest("BYE", "wes", "xia", "summary-2", 2)));
    ASSERT_TRUE(server.Receive());
    // The repeated BYE must not count as a second call ended.
    ASSERT_TRUE(user.Send(user.MakeRequest("BYE", "wes", "xia", "summary-2", 2))); // a retransmission
    ASSERT_TRUE(server.Receive());
    // A five-byte datagram to the Listen Port is counted as too_short.
    ASSERT_TRUE(media.SendRaw(port, "short")); // too short for anything
    // A later all-zero summary means every event above has already been reported, while the user
    // and relay still live.
    ASSERT_TRUE(WaitForError("summary: users 1, relays 1; since the last: calls started 0, ended 0, dropped none\n"));
    EXPECT_EQ(StopWith(SIGTERM), 0);

    // Added up over the lines, whichever second each event fell in.
    uint64_t started = 0;
    uint64_t ended = 0;
    uint64_t tooShort = 0;
    const std::regex line("summary: users \\d+, relays \\d+; since the last: calls started (\\d+), ended (\\d+), "
                          "dropped ([a-z_ +0-9,]+)\n");
    // Events spread over several lines, so each group is summed; "too_short +" is 11 characters,
    // so substr starts at the count, and stoull stops at the comma or end.
    for (auto it = std::sregex_iterator(err_.begin(), err_.end(), line); it != std::sregex_iterator(); ++it) {
        started += std::stoull((*it)[1]);
        ended += std::stoull((*it)[2]);
        const std::string drops = (*it)[3];
        if (const std::size_t at = drops.find("too_short +"); at != std::string::npos)
            tooShort += std::stoull(drops.substr(at + 11));
    }
    // Exactly one call started and one ended, even though BYE was sent twice.
    EXPECT_EQ(started, 1u) << err_;
    EXPECT_EQ(ended, 1u) << err_;
    EXPECT_EQ(tooShort, 1u) << err_;
    // On SIGTERM the last stderr line gives what was still live.
    EXPECT_NE(err_.find("sip-tunnel-server: stopped; live at the stop: users 1, relays 1\n"), std::string::npos)
        << err_;
}

TEST_F(HeadlessTest, FailedStartPrintsTheMessageAndExitsOne)
{
    // Binding to port 0 on every address makes the kernel pick a free port, which getsockname then
    // reads back; holding it makes the server's own bind fail.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    socklen_t length = sizeof local;
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local), 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);

    EXPECT_EQ(
        RunToEnd({"--headless", "--listen-port", QString::number(ntohs(local.sin_port)), "--remote-ip", "127.0.0.1"}),
        1);
    // Closed only after the server has exited, so the port stayed taken for the whole run.
    close(fd);
    const std::string port = std::to_string(ntohs(local.sin_port));
    // Without a Listen IP the address is found first; the port then fails.
    EXPECT_EQ(err_, "sip-tunnel-server: cannot open the Listen Port: UDP 0.0.0.0:" + port +
                        " (every IPv4 address): Address already in use; another program (or another "
                        "sip-tunnel-server) holds the port; `ss -ulpn 'sport = :" +
                        port + "'` shows which: stop it or choose another ListenPort\n");
    // A failed start never prints the running line.
    EXPECT_EQ(out_.find("RUNNING"), std::string::npos);
}

} // namespace
