// The server program without a window: options, settings, start, the running
// line, rates, and a clean stop on SIGINT and SIGTERM. Runs the real binary.
#include "mock/RoundTrip.h"
#include "mock/SampleSip.h"
#include "mock/StandInSipServer.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 10000;
constexpr const char *kRunning = "TUNNELING SERVER IS RUNNING.\n";

class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        program_ = QString(STS_BINARY_DIR) + "/sip-tunnel-server";
        if (access(program_.toLocal8Bit().constData(), X_OK) != 0)
            GTEST_SKIP() << "sip-tunnel-server not built";
        ASSERT_TRUE(config_.isValid());
        ASSERT_TRUE(workDir_.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", config_.path());
        process_.setProcessEnvironment(env);
        process_.setWorkingDirectory(workDir_.path());
    }
    void TearDown() override
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kWaitMs);
        }
    }

    QString SettingsFile() const { return config_.path() + "/DremsalEncryptTunnel.conf"; }

    // Runs to the end; returns the exit status, -1 when it did not end in time.
    int RunToEnd(const QStringList &args)
    {
        process_.start(program_, args);
        if (!process_.waitForFinished(kWaitMs) || process_.exitStatus() != QProcess::NormalExit)
            return -1;
        out_ = process_.readAllStandardOutput().toStdString();
        err_ = process_.readAllStandardError().toStdString();
        return process_.exitCode();
    }

    // Starts the server and waits for its running line.
    bool StartRunning(const QStringList &args)
    {
        process_.start(program_, args);
        if (!process_.waitForStarted(kWaitMs))
            return false;
        return WaitForOutput(kRunning);
    }

    bool WaitForOutput(const std::string &wanted)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (out_.find(wanted) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline || process_.state() == QProcess::NotRunning)
                return false;
            process_.waitForReadyRead(100);
            out_ += process_.readAllStandardOutput().toStdString();
        }
        return true;
    }

    int StopWith(int signal)
    {
        kill(static_cast<pid_t>(process_.processId()), signal);
        if (!process_.waitForFinished(kWaitMs) || process_.exitStatus() != QProcess::NormalExit)
            return -1;
        return process_.exitCode();
    }

    QString program_;
    QTemporaryDir config_;
    QTemporaryDir workDir_;
    QProcess process_;
    std::string out_;
    std::string err_;
};

TEST_F(HeadlessTest, VersionAndHelp)
{
    EXPECT_EQ(RunToEnd({"--version"}), 0);
    EXPECT_EQ(out_, "sip-tunnel-server 5.4\n");
    EXPECT_EQ(RunToEnd({"--help"}), 0);
    EXPECT_NE(out_.find("usage: sip-tunnel-server --headless"), std::string::npos);
    EXPECT_NE(out_.find("--show-rates"), std::string::npos);
    EXPECT_NE(out_.find("--media-ports MIN-MAX"), std::string::npos);
    EXPECT_EQ(err_, "");
}

TEST_F(HeadlessTest, BadArgumentsPrintUsageOnStderrAndExitTwo)
{
    const std::vector<QStringList> rows = {
        {"--headless", "--bogus"},
        {"--headless", "--listen-port"},
        {"--headless", "--listen-port", "abc"},
        {"--headless", "--listen-port", "99999999999"},
        {"--headless", "--remote-port=+"},
        {"--headless", "--listen-port", "12x"},
        {"--headless=yes"},
        {"--headless", "stray"},
    };
    for (const QStringList &args : rows) {
        SCOPED_TRACE(args.join(' ').toStdString());
        EXPECT_EQ(RunToEnd(args), 2);
        EXPECT_NE(err_.find("usage:"), std::string::npos);
        EXPECT_EQ(out_, "");
    }
    EXPECT_FALSE(QFile::exists(SettingsFile()));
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
        EXPECT_TRUE(QFile::exists(workDir_.path() + "/TunnelServerLog.txt"));
        QFile::remove(workDir_.path() + "/TunnelServerLog.txt");
    }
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
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, workDir_.path().toLocal8Bit().constData());
    const std::string config = "XDG_CONFIG_HOME=" + config_.path().toStdString();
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
    while (line.find('\n') == std::string::npos && poll(&readable, 1, kWaitMs) == 1 && read(out[0], &byte, 1) == 1)
        line += byte;
    close(out[0]);
    EXPECT_EQ(line, kRunning);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    pid_t ended = 0;
    while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
        ended = waitpid(pid, &status, WNOHANG);
        usleep(50000);
    }
    EXPECT_EQ(ended, 0) << "ended with status " << status;
    if (ended == 0) {
        CTestTunnelUser user(port);
        ASSERT_TRUE(user.Send(user.MakeRegister("pia", "pipe-1")));
        EXPECT_TRUE(server.Receive());
        kill(pid, SIGTERM);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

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

// As with the console's fields, a port beyond 16 bits is taken by its low 16.
TEST_F(HeadlessTest, ListenPortAboveSixteenBitsBindsItsLowBits)
{
    CStandInSipServer server;
    const int port = CTestLoop::FreeUdpPort();
    ASSERT_TRUE(StartRunning({"--headless", "--listen-ip", "127.0.0.1", "--listen-port", QString::number(port + 65536),
                              "--remote-ip", "127.0.0.1", "--remote-port", QString::number(server.Port())}));
    CTestTunnelUser user(port);
    const std::string reg = user.MakeRegister("olga", "headless-wide");
    ASSERT_TRUE(user.Send(reg));
    const auto atServer = server.Receive();
    ASSERT_TRUE(atServer);
    EXPECT_EQ(atServer->bytes, reg);
    EXPECT_EQ(StopWith(SIGTERM), 0);
}

// The relay port range comes from --media-ports, else from the setting; a
// bad one, from either, is a start error that says what is wrong.
TEST_F(HeadlessTest, MediaPortsFromTheOptionOrTheSettingsABadRangeExitsTwo)
{
    for (const char *range : {"2000", "1000-2000", "3000-2000", "40001-40001", "20000-70000", "a-b", ""}) {
        SCOPED_TRACE(range);
        EXPECT_EQ(RunToEnd({"--headless", "--listen-port", QString::number(CTestLoop::FreeUdpPort()), "--media-ports",
                            range}),
                  2);
        EXPECT_NE(err_.find("media ports \"" + std::string(range) + "\" are not a range MIN-MAX"), std::string::npos)
            << err_;
        EXPECT_EQ(out_, "");
    }
    {
        QSettings store(SettingsFile(), QSettings::IniFormat);
        store.setValue("MediaPorts", QByteArray("1024 to 2048"));
    }
    EXPECT_EQ(RunToEnd({"--headless", "--listen-port", QString::number(CTestLoop::FreeUdpPort())}), 2);
    EXPECT_NE(err_.find("media ports \"1024 to 2048\""), std::string::npos) << err_;

    // The option wins over the bad setting; a range of one even port makes
    // the call's relay port known in advance.
    CStandInSipServer server;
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

TEST_F(HeadlessTest, FailedStartPrintsTheMessageAndExitsOne)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    socklen_t length = sizeof local;
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local), 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);

    EXPECT_EQ(RunToEnd({"--headless", "--listen-port", QString::number(ntohs(local.sin_port))}), 1);
    close(fd);
    EXPECT_EQ(err_, "Quorvel SIP Server SDK: Listen IP or Listen Port is not valid\n");
    EXPECT_EQ(out_.find("RUNNING"), std::string::npos);
}

} // namespace
