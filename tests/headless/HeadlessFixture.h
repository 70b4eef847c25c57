// Runs the real sip-tunnel-server as a child process: a settings folder and a
// working directory of its own, its stdout and stderr collected, every wait
// bounded.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <unistd.h>

// Each test owns one child process and two temporary directories that are deleted with the
// fixture; out_ and err_ hold what the child has written since the last start, and RunToEnd,
// StartRunning and WaitFor all add to those two strings.
class HeadlessTest : public ::testing::Test {
public:
    // Bounds every wait on the child: start, finish, and the 100 ms read loops of WaitFor, so a
    // hung server fails a test instead of blocking it.
    static constexpr int kWaitMs = 10000;
    static constexpr const char *kRunning = "TUNNELING SERVER IS RUNNING.\n";

protected:
    void SetUp() override
    {
        // STS_BINARY_DIR is given at build time; when no executable is found there, the test is
        // skipped rather than failed.
        program_ = QString(STS_BINARY_DIR) + "/sip-tunnel-server";
        if (access(program_.toLocal8Bit().constData(), X_OK) != 0)
            GTEST_SKIP() << "sip-tunnel-server not built";
        ASSERT_TRUE(config_.isValid());
        ASSERT_TRUE(workDir_.isValid());
        env_ = QProcessEnvironment::systemEnvironment();
        // Points QSettings in the child at config_, so SettingsFile() is the store it reads and
        // the user's real settings are never touched.
        env_.insert("XDG_CONFIG_HOME", config_.path());
        // The child starts without the notify, watchdog and journal variables the test run may
        // have inherited, so its behaviour does not depend on how the tests were launched.
        env_.remove("NOTIFY_SOCKET");
        env_.remove("WATCHDOG_USEC");
        env_.remove("WATCHDOG_PID");
        env_.remove("JOURNAL_STREAM");
        // TunnelServerLog.txt, written with Diagnostic on, appears in this directory, which is
        // where the tests look for it.
        process_.setWorkingDirectory(workDir_.path());
    }
    void TearDown() override
    {
        // A test that stopped at a failed ASSERT can leave the server running; it is killed here
        // and awaited for up to kWaitMs.
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kWaitMs);
        }
    }

    QString SettingsFile() const { return config_.path() + "/DremsalEncryptTunnel.conf"; }
    QString WorkFile(const QString &name) const { return workDir_.path() + "/" + name; }

    // Runs to the end; returns the exit status, -1 when it did not end in time.
    int RunToEnd(const QStringList &args) { return RunToEnd(program_, args); }
    // A timeout and an abnormal exit both give -1, which no exit code from 0 to 255 can be
    // mistaken for.
    int RunToEnd(const QString &program, const QStringList &args)
    {
        out_.clear();
        err_.clear();
        process_.setProcessEnvironment(env_);
        process_.start(program, args);
        if (!process_.waitForFinished(kWaitMs) || process_.exitStatus() != QProcess::NormalExit)
            return -1;
        out_ = process_.readAllStandardOutput().toStdString();
        err_ = process_.readAllStandardError().toStdString();
        return process_.exitCode();
    }

    // Starts the server and waits for its running line.
    bool StartRunning(const QStringList &args)
    {
        out_.clear();
        err_.clear();
        process_.setProcessEnvironment(env_);
        process_.start(program_, args);
        if (!process_.waitForStarted(kWaitMs))
            return false;
        return WaitForOutput(kRunning);
    }

    bool WaitForOutput(const std::string &wanted) { return WaitFor(out_, wanted); }
    bool WaitForError(const std::string &wanted) { return WaitFor(err_, wanted); }

    // Returns the exit code, so a server that handles the signal and exits normally gives 0, while
    // dying from the signal itself is not a NormalExit and gives -1.
    int StopWith(int signal)
    {
        kill(static_cast<pid_t>(process_.processId()), signal);
        return WaitForExit();
    }
    // The exit status once the server has ended; -1 when it did not in time.
    int WaitForExit()
    {
        // Appends rather than replaces, so output already gathered by WaitFor is kept.
        if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(kWaitMs))
            return -1;
        if (process_.exitStatus() != QProcess::NormalExit)
            return -1;
        out_ += process_.readAllStandardOutput().toStdString();
        err_ += process_.readAllStandardError().toStdString();
        return process_.exitCode();
    }

    QString program_;
    QTemporaryDir config_;
    QTemporaryDir workDir_;
    QProcessEnvironment env_;
    QProcess process_;
    std::string out_;
    std::string err_;

private:
    // Each round drains both stdout and stderr whichever string is awaited, so neither pipe is
    // left to fill while the other is watched; false at the deadline or once the child has ended.
    bool WaitFor(std::string &collected, const std::string &wanted)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (collected.find(wanted) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline || process_.state() == QProcess::NotRunning)
                return false;
            process_.waitForReadyRead(100);
            out_ += process_.readAllStandardOutput().toStdString();
            err_ += process_.readAllStandardError().toStdString();
        }
        return true;
    }
};
