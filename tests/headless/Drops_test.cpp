// What an operator of the headless server sees of hostile traffic, and what
// a stalled stderr cannot do: the rates line reports the drops of each
// second by reason, and a stderr pipe that nobody reads never stops the
// tunnel. Runs the real binary.
#include "HeadlessFixture.h"

#include "engine/OperatorMessageQueue.h"
#include "mock/StandInSipServer.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// The sum of "<reason> +N" over every rates line of out ("dropped a +1, b +2").
uint64_t DropsReported(const std::string &out, const std::string &reason)
{
    uint64_t sum = 0;
    const std::string field = reason + " +";
    for (std::size_t line = out.find("dropped "); line != std::string::npos; line = out.find("dropped ", line + 1)) {
        const std::size_t end = out.find('\n', line);
        const std::size_t at = out.find(field, line);
        if (at != std::string::npos && at < end)
            sum += std::stoull(out.substr(at + field.size()));
    }
    return sum;
}

// Where the one-second tick falls between the datagrams decides how they
// spread over the lines, so the lines are summed.
TEST_F(HeadlessTest, RatesLineReportsTheDropsOfEachSecond)
{
    CStandInSipServer server;
    const int port = CTestLoop::FreeUdpPort();
    ASSERT_TRUE(StartRunning({"--headless", "--listen-port", QString::number(port), "--remote-ip", "127.0.0.1",
                              "--remote-port", QString::number(server.Port()), "--show-rates"}));
    CTestUdpSocket forger("127.0.0.5");
    ASSERT_TRUE(forger.SendRaw(port, "INVITE sip:a@b SIP/2.0\r\nCall-ID: f\r\n\r\n"));
    ASSERT_TRUE(forger.SendRaw(port, "INVITE sip:a@b SIP/2.0\r\nCall-ID: g\r\n\r\n"));
    ASSERT_TRUE(forger.SendRaw(port, "0123456789abcdefghij garbage that opens to nothing"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while ((DropsReported(out_, "untrusted_plain_sip") < 2 || DropsReported(out_, "bad_envelope") < 1) &&
           std::chrono::steady_clock::now() < deadline && process_.state() == QProcess::Running) {
        process_.waitForReadyRead(100);
        out_ += process_.readAllStandardOutput().toStdString();
    }
    EXPECT_EQ(StopWith(SIGTERM), 0);
    EXPECT_EQ(DropsReported(out_, "untrusted_plain_sip"), 2u) << out_;
    EXPECT_EQ(DropsReported(out_, "bad_envelope"), 1u) << out_;
}

// stderr is a pipe that is full and that nobody reads; every SIGHUP asks for
// a line on it, more than the queue holds. The tunnel keeps serving, and once
// the reader returns the lines that waited arrive with a count of those that
// could not.
TEST_F(HeadlessTest, StalledStderrNeverStopsTheTunnel)
{
    CStandInSipServer server;
    const int port = CTestLoop::FreeUdpPort();
    const std::string program = program_.toStdString();
    const std::string listenPort = std::to_string(port);
    const std::string remotePort = std::to_string(server.Port());
    std::vector<std::string> args = {program,       "--headless", "--listen-port", listenPort,
                                     "--remote-ip", "127.0.0.1",  "--remote-port", remotePort};
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    {
        // Full before the server writes anything.
        const int filler = fcntl(err[1], F_DUPFD_CLOEXEC, 0);
        ASSERT_EQ(fcntl(filler, F_SETFL, O_NONBLOCK), 0);
        const std::string chunk(4096, 'f');
        while (write(filler, chunk.data(), chunk.size()) > 0) {
        }
        close(filler);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, workDir_.path().toLocal8Bit().constData());
    const std::string config = "XDG_CONFIG_HOME=" + config_.path().toStdString();
    std::vector<char *> env = {const_cast<char *>(config.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);

    CTestTunnelUser user(port);
    // Up once the Listen Port answers.
    bool up = false;
    for (int i = 0; i < 50 && !up; ++i) {
        user.Send(user.MakeRegister("una", "up-" + std::to_string(i)));
        up = server.Receive(std::chrono::milliseconds(100)).has_value();
    }
    ASSERT_TRUE(up);
    // Signals sent before the server has taken the last one merge into one
    // line. The handler runs before the server's next wakeup, so the wakeup
    // that forwards the first REGISTER also reads the signal; the second
    // REGISTER's wakeup comes after it, and only then goes the next signal.
    const std::size_t hangUps = COperatorMessageQueue::kMaxLines + 20;
    for (std::size_t i = 0; i < hangUps; ++i) {
        ASSERT_EQ(kill(pid, SIGHUP), 0);
        for (const char *round : {"a", "b"}) {
            ASSERT_TRUE(user.Send(user.MakeRegister("una", "busy-" + std::to_string(i) + round)));
            ASSERT_TRUE(server.Receive()) << "the tunnel stalled behind stderr at signal " << i;
        }
    }
    ASSERT_TRUE(user.Send(user.MakeRegister("una", "after")));
    EXPECT_TRUE(server.Receive());

    // The reader returns: what waited comes out, then how much was lost.
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    char buffer[65536];
    while (seen.find("were lost") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{err[0], POLLIN, 0};
        if (poll(&readable, 1, 100) == 1) {
            const ssize_t n = read(err[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            seen.append(buffer, static_cast<size_t>(n));
        }
    }
    EXPECT_NE(seen.find("SIGHUP"), std::string::npos);
    EXPECT_NE(seen.find("operator messages were lost while stderr was full"), std::string::npos);
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(err[0]);
}

} // namespace
