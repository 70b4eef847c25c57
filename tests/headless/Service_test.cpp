// What a supervisor sees of headless mode: the notify protocol on a socket
// the test binds, priority prefixes when stderr is the journal's stream, and
// SIGHUP reopening the diagnostic log. Runs the real binary.
#include "HeadlessFixture.h"

#include "mock/RoundTrip.h"
#include "mock/StandInSipServer.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"

#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// The shared deadline: the default for WaitFor, and the only limit for JournalChild's ReadUntil
// and Wait.
constexpr auto kWait = std::chrono::milliseconds(HeadlessTest::kWaitMs);

// A unix datagram socket bound where NOTIFY_SOCKET will point.
class NotifySocket {
public:
    // Bound stays false unless the socket was made, the path fits in sun_path with its terminating
    // null, and bind succeeded.
    explicit NotifySocket(const std::string &path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // At most size - 1 bytes are copied into the zeroed address, so sun_path always ends in a
        // null.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // bind is tried only when the path fits, because a truncated path would bind a different
        // name than the one NOTIFY_SOCKET gives.
        bound_ = fd_ >= 0 && path.size() < sizeof address.sun_path &&
                 bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            close(fd_);
        // The socket file is removed even when bind failed, so a later bind at the same path does
        // not meet an existing file.
        unlink(path_.c_str());
    }
    bool Bound() const { return bound_; }

    // Collects messages until one contains wanted or the deadline passes.
    bool WaitFor(const std::string &wanted, Clock::duration wait = kWait)
    {
        const auto deadline = Clock::now() + wait;
        // Messages collected by an earlier wait count too. If READY=1 arrived while an earlier
        // call was waiting, a later WaitFor("READY=1") returns true at once.
        for (const std::string &seen : messages)
            if (seen.find(wanted) != std::string::npos)
                return true;
        // Each poll slice is 50 ms, so the deadline is checked at least that often. Each datagram
        // becomes one message; anything past 4096 bytes is cut off by recv.
        while (Clock::now() < deadline) {
            pollfd readable{fd_, POLLIN, 0};
            if (poll(&readable, 1, 50) != 1)
                continue;
            std::array<char, 4096> buffer;
            const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
            // A failed recv or an empty datagram is skipped, and waiting goes on until the
            // deadline.
            if (n <= 0)
                continue;
            messages.emplace_back(buffer.data(), static_cast<size_t>(n));
            if (messages.back().find(wanted) != std::string::npos)
                return true;
        }
        return false;
    }
    // Counts messages, not matches: a datagram holding wanted twice adds one. Only what some
    // WaitFor has already received is seen.
    int Count(const std::string &wanted) const
    {
        int count = 0;
        for (const std::string &seen : messages)
            count += seen.find(wanted) != std::string::npos ? 1 : 0;
        return count;
    }

    // Every datagram received so far, in arrival order.
    std::vector<std::string> messages;

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST_F(HeadlessTest, TellsTheSupervisorReadyStatusWatchdogAndStopping)
{
    NotifySocket notify(workDir_.path().toStdString() + "/notify");
    ASSERT_TRUE(notify.Bound());
    env_.insert("NOTIFY_SOCKET", workDir_.path() + "/notify");
    // 400000 µs is 400 ms.
    env_.insert("WATCHDOG_USEC", "400000"); // pings every 200 ms
    CStandInSipServer server;
    const int port = CTestLoop::FreeUdpPort();
    ASSERT_TRUE(StartRunning({"--headless", "--listen-port", QString::number(port), "--remote-ip", "127.0.0.1",
                              "--remote-port", QString::number(server.Port())}));

    ASSERT_TRUE(notify.WaitFor("READY=1"));
    // WaitFor stops at the first datagram with READY=1, so front() is that datagram or an earlier
    // one. The initial all-zero status must be in it.
    EXPECT_NE(notify.messages.front().find("STATUS=users 0, relays 0, outbound 0 B/s, inbound 0 B/s"),
              std::string::npos)
        << notify.messages.front();
    CTestTunnelUser user(port);
    EXPECT_TRUE(RegisterRoundTrip(user, server, "uma", "notify-1"));
    // The periodic status follows the engine.
    EXPECT_TRUE(notify.WaitFor("STATUS=users 1, relays 0"));
    // This counts only pings received by the time the users 1 status arrived.
    EXPECT_GE(notify.Count("WATCHDOG=1"), 2);

    kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    // SIGTERM must produce STOPPING=1 before the process exits with 0.
    EXPECT_TRUE(notify.WaitFor("STOPPING=1"));
    EXPECT_EQ(WaitForExit(), 0);
}

// With workers, the supervisor is the main process through a reload: it
// says RELOADING=1 with the time, then READY=1 naming itself, or READY=1
// with the reason when a new worker cannot start.
TEST_F(HeadlessTest, WithWorkersTheSupervisorTellsAReloadAndStaysTheMainProcess)
{
    NotifySocket notify(workDir_.path().toStdString() + "/notify");
    ASSERT_TRUE(notify.Bound());
    env_.insert("NOTIFY_SOCKET", workDir_.path() + "/notify");
    // The installed program: a copy the test may replace.
    const QString installed = WorkFile("sip-tunnel-server");
    // Only the copy is replaced later, so the built binary is never touched.
    ASSERT_TRUE(QFile::copy(program_, installed));
    program_ = installed;
    CStandInSipServer server;
    const int port = CTestLoop::FreeUdpPort();
    ASSERT_TRUE(StartRunning({"--headless", "--workers", "2", "--listen-ip", "127.0.0.1", "--listen-port",
                              QString::number(port), "--remote-ip", "127.0.0.1", "--remote-port",
                              QString::number(server.Port())}))
        << err_;
    ASSERT_TRUE(notify.WaitFor("READY=1"));
    // Taken after READY=1. It is compared with MAINPID below.
    const auto supervisor = static_cast<pid_t>(process_.processId());

    kill(supervisor, SIGUSR2);
    // WaitFor matches within one datagram, so the \n in wanted requires RELOADING=1 and
    // MONOTONIC_USEC in the same message.
    ASSERT_TRUE(notify.WaitFor("RELOADING=1\nMONOTONIC_USEC=")) << err_;
    ASSERT_TRUE(notify.WaitFor("MAINPID=" + std::to_string(supervisor) + "\nREADY=1")) << err_;
    // Exactly two: one at start and one after the first reload.
    EXPECT_EQ(notify.Count("READY=1"), 2);

    ASSERT_TRUE(QFile::remove(installed));
    {
        QFile broken(installed);
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
        // A worker started from this script exits 1 at once, so the next reload cannot bring up a
        // new worker.
        broken.write("#!/bin/sh\nexit 1\n");
        broken.close();
        broken.setPermissions(QFileDevice::ExeOwner | QFileDevice::ReadOwner);
    }
    kill(supervisor, SIGUSR2);
    ASSERT_TRUE(notify.WaitFor("READY=1\nSTATUS=reload failed: the new worker 0 (pid ")) << err_;
    // The failed reload still says RELOADING=1, but it never sends MAINPID: only the successful
    // reload did.
    EXPECT_EQ(notify.Count("RELOADING=1"), 2);
    EXPECT_EQ(notify.Count("MAINPID="), 1);
    EXPECT_EQ(StopWith(SIGTERM), 0);
}

// Runs the server with stderr into a pipe of the test's own; JOURNAL_STREAM
// names that pipe, or another stream when it should not count.
class JournalChild {
public:
    // stderr goes into a pipe the test reads, stdout goes to /dev/null, and the environment holds
    // only XDG_CONFIG_HOME and JOURNAL_STREAM.
    JournalChild(const std::string &program, const std::vector<std::string> &args, const std::string &workDir,
                 const std::string &configHome, bool streamMatches)
    {
        int pipeFds[2];
        // If pipe2 fails, pid_ stays -1 and Started reports false.
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            return;
        struct stat info {};
        // The write end's device and inode describe the child's stderr after the dup2. When the
        // stream should not match, stdin's device is used with its inode plus one.
        fstat(streamMatches ? pipeFds[1] : STDIN_FILENO, &info);
        const std::string stream = "JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" +
                                   std::to_string(info.st_ino + (streamMatches ? 0 : 1));
        const std::string config = "XDG_CONFIG_HOME=" + configHome;
        std::vector<std::string> argStrings = {program};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char *> argv;
        // argv points into argStrings, which must outlive the posix_spawn call below.
        for (std::string &arg : argStrings)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char *> env = {const_cast<char *>(config.c_str()), const_cast<char *>(stream.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The pipe ends are close-on-exec, but the dup2 copy on stderr is not, so only stderr
        // reaches the program.
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // The child starts in workDir, where it writes its relative files.
        posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end, or read never returns 0 and ReadUntil("") runs until
        // the deadline.
        close(pipeFds[1]);
        err_ = pipeFds[0];
    }
    ~JournalChild()
    {
        // Wait sets pid_ to -1 after reaping, so a child that was already waited for is not
        // signalled again.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0)
            close(err_);
    }
    bool Started() const { return pid_ > 0; }
    void Signal(int number) const { kill(pid_, number); }

    // Reads stderr until it holds wanted, or to its end when wanted is empty.
    bool ReadUntil(const std::string &wanted)
    {
        const auto deadline = Clock::now() + kWait;
        while (Clock::now() < deadline) {
            // text is checked before each poll, so output read by an earlier call can satisfy
            // wanted.
            if (!wanted.empty() && text.find(wanted) != std::string::npos)
                return true;
            pollfd readable{err_, POLLIN, 0};
            if (poll(&readable, 1, 50) != 1)
                continue;
            std::array<char, 4096> buffer;
            const ssize_t n = read(err_, buffer.data(), buffer.size());
            // End of file is a success only when reading to the end was asked; otherwise wanted
            // never came.
            if (n == 0)
                return wanted.empty();
            if (n > 0)
                text.append(buffer.data(), static_cast<size_t>(n));
        }
        return false;
    }
    // The exit status, -1 when it did not end in time.
    int Wait()
    {
        const auto deadline = Clock::now() + kWait;
        int status = 0;
        // Checks every 20 ms without blocking. Death by a signal yields -1, the same value as a
        // timeout.
        while (Clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(20000);
        }
        return -1;
    }

    std::string text;

private:
    pid_t pid_ = -1;
    int err_ = -1;
};

TEST_F(HeadlessTest, StderrLinesCarryPrioritiesOnlyWhenStderrIsTheJournalStream)
{
    const std::string program = program_.toStdString();
    const std::string work = workDir_.path().toStdString();
    const std::string config = config_.path().toStdString();
    const std::string badPort = "--listen-port=0";
    // Each case runs twice. The first time the stream matches and lines carry syslog priorities (3
    // error, 4 warning, 5 notice, 6 info); the second time the prefixes are empty.
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "journal" : "another stream");
        const std::string error = journal ? "<3>" : "";
        const std::string info = journal ? "<6>" : "";
        const std::string notice = journal ? "<5>" : "";
        const std::string warning = journal ? "<4>" : "";
        {
            // Every line of a message, the usage included, has its prefix.
            JournalChild child(program, {"--headless", badPort}, work, config, journal);
            ASSERT_TRUE(child.Started());
            // The whole stderr is read to its end before the exit status is taken.
            EXPECT_TRUE(child.ReadUntil(""));
            EXPECT_EQ(child.Wait(), 2);
            // rfind with position 0 returns 0 only when text begins with the string.
            EXPECT_EQ(child.text.rfind(error + "sip-tunnel-server: --listen-port: \"0\" is not a port", 0), 0u)
                << child.text;
            EXPECT_NE(child.text.find("\n" + error + "usage: sip-tunnel-server --headless"), std::string::npos);
            EXPECT_NE(child.text.find("\n" + error + "       sip-tunnel-server --help | --version\n"),
                      std::string::npos);
        }
        {
            const int port = CTestLoop::FreeUdpPort();
            JournalChild child(program,
                               {"--headless", "--listen-port", std::to_string(port), "--remote-ip", "127.0.0.1"}, work,
                               config, journal);
            ASSERT_TRUE(child.Started());
            ASSERT_TRUE(
                child.ReadUntil(info + "sip-tunnel-server: version 5.4, users on UDP port " + std::to_string(port)));
            EXPECT_EQ(child.text.rfind(info + "sip-tunnel-server: version", 0), 0u) << child.text;
            child.Signal(SIGTERM);
            EXPECT_TRUE(child.ReadUntil(""));
            EXPECT_EQ(child.Wait(), 0);
            EXPECT_NE(
                child.text.find("\n" + notice + "sip-tunnel-server: stopped; live at the stop: users 0, relays 0\n"),
                std::string::npos)
                << child.text;
            // The derived Listen IP is a warning.
            EXPECT_NE(
                child.text.find("\n" + warning + "sip-tunnel-server: ListenIP is empty: users are given 127.0.0.1"),
                std::string::npos)
                << child.text;
        }
        {
            // A failed start in this mode's words, at error priority.
            CTestUdpSocket taken;
            JournalChild child(
                program, {"--headless", "--listen-port", std::to_string(taken.Port()), "--remote-ip", "127.0.0.1"},
                work, config, journal);
            ASSERT_TRUE(child.Started());
            EXPECT_TRUE(child.ReadUntil(""));
            EXPECT_EQ(child.Wait(), 1);
            EXPECT_EQ(child.text.rfind(error + "sip-tunnel-server: cannot open the Listen Port: UDP 0.0.0.0:" +
                                           std::to_string(taken.Port()) +
                                           " (every IPv4 address): Address already in use;",
                                       0),
                      0u)
                << child.text;
        }
    }
}

std::string ReadAll(const QString &path)
{
    QFile file(path);
    // An unreadable or missing file reads as empty, so the find checks below fail instead of the
    // test stopping here.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

TEST_F(HeadlessTest, HangUpSignalSendsTheNextRecordToAFreshLogFile)
{
    CStandInSipServer server;
    const int port = CTestLoop::FreeUdpPort();
    ASSERT_TRUE(StartRunning({"--headless", "--listen-port", QString::number(port), "--remote-ip", "127.0.0.1",
                              "--remote-port", QString::number(server.Port()), "--diagnostic"}));
    CTestTunnelUser user(port);
    ASSERT_TRUE(RegisterRoundTrip(user, server, "hana", "before-rotation"));

    // What logrotate does: move the file away, then signal.
    ASSERT_TRUE(QFile::rename(WorkFile("TunnelServerLog.txt"), WorkFile("TunnelServerLog.txt.1")));
    // Until it reopens, the server keeps writing to the renamed file through its open descriptor.
    kill(static_cast<pid_t>(process_.processId()), SIGHUP);
    // The second round trip waits for this line, so its records can only go to the new file.
    ASSERT_TRUE(WaitForError("SIGHUP: the diagnostic log is reopened with its next record\n"));
    ASSERT_TRUE(RegisterRoundTrip(user, server, "hana", "after-rotation"));

    const std::string rotated = ReadAll(WorkFile("TunnelServerLog.txt.1"));
    const std::string fresh = ReadAll(WorkFile("TunnelServerLog.txt"));
    EXPECT_NE(rotated.find("before-rotation"), std::string::npos);
    EXPECT_EQ(rotated.find("after-rotation"), std::string::npos);
    // The fresh file must begin with the first record written after the reopen.
    EXPECT_EQ(fresh.rfind("\r\nData From User:\r\n", 0), 0u) << fresh;
    EXPECT_NE(fresh.find("after-rotation"), std::string::npos);
    EXPECT_EQ(fresh.find("before-rotation"), std::string::npos);
    EXPECT_EQ(StopWith(SIGTERM), 0);
}

} // namespace
