// Reload in place while calls run, with real peers on 127.0.0.1: SIPp phones,
// each behind a tunnel client of its own, call each other through the tunnel
// server and Kamailio with numbered audio both ways (CNumberedAudio) and keep
// refreshing their registrations, while the server is reloaded five times,
// once onto a second build of the program, and once more onto a program
// that cannot start. Every call goes on without a lost packet or a silence
// over 200 ms, every user takes an INVITE after each reload, and the serving
// processes hold afterwards what they held before.
#include "ChildProcess.h"
#include "headless/HttpProbe.h"
#include "mock/NumberedAudio.h"
#include "mock/ProcessProbe.h"
#include "mock/SippOutput.h"
#include "mock/TestLoop.h"
#include "mock/TestUdpSocket.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Side = CNumberedAudio::Side;
using processprobe::Gone;
using processprobe::OpenDescriptors;
using processprobe::ResidentKb;
using std::chrono::milliseconds;
using std::chrono::seconds;

const QString kSipp = "/usr/bin/sipp";
// SIPp polls every millisecond while a call waits, some 2 % of a core each:
// the phones and probes run niced, so that forty of them take little from
// the processes on the audio's path, whose timing the test measures.
const QString kNice = "/usr/bin/nice";
const QStringList kNiceSipp = {"-n", "10", kSipp};
const QString kKamailio = "/usr/sbin/kamailio";
const QString kScenarios = STS_SOURCE_DIR "/tests/e2e/";
const QString kProgram = STS_BINARY_DIR "/sip-tunnel-server";
// The same program with another version text (built beside it for this test).
const QString kNextProgram = STS_BINARY_DIR "/sip-tunnel-server-next";

constexpr int kCalls = 20;
constexpr int kUsers = 2 * kCalls;
constexpr int kReloads = 5;
constexpr int kUpgradeAt = 3;   // this reload starts the second build
constexpr int kBrokenAfter = 4; // after this reload, one to a program that cannot start
constexpr milliseconds kLongestGap{200};
constexpr milliseconds kStartWait = seconds(20);  // a program, or all the phones, ready
constexpr milliseconds kReloadWait = seconds(20); // a reload done, or refused
constexpr milliseconds kProbeWait = seconds(30);  // one INVITE to every user, answered
// Between two reloads: time for every user to refresh its registration
// (every 2 s, see reload_caller.xml) with the same process serving.
constexpr milliseconds kBetweenReloads = seconds(3);
constexpr milliseconds kInFlight{500}; // for the last packets after the sending stops
// How long the metrics take to show a change: at once for one process, with
// workers after their next report (every second).
constexpr milliseconds kSettleSingle{200};
constexpr milliseconds kSettleWorkers{1200};
// What a relay may add to the resident memory (at most some 60 kB measured in
// the sanitizer's build, where every allocation carries redzones).
constexpr long kRelayKb = 64;
// The main process's word that a reload failed and it goes on serving (a
// worker's own lines on it begin "worker N: ").
const std::string kRefused = "sip-tunnel-server: reload failed: ";
// Every SIPp gives up on a lost answer, and ends in any case. A call it
// gives up is only counted: SIPp's own BYE or CANCEL for it (sent to where
// the phone sends everything, its client) would be one more user's request.
const QStringList kSippBounds = {"-recv_timeout", "10000", "-timeout", "90", "-timeout_error", "-nostdin", "-nd"};

std::string ReadFile(const QString &path)
{
    std::ifstream in(path.toStdString());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int Occurrences(const std::string &text, const std::string &what)
{
    int seen = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++seen;
    return seen;
}

std::vector<pid_t> ChildrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return children;
    while (const dirent *entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        const std::string stat = ReadFile(QString::fromStdString("/proc/" + std::to_string(pid) + "/stat"));
        const size_t close = stat.rfind(')');
        int ppid = 0;
        char state = 0;
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == parent && state != 'Z')
            children.push_back(pid);
    }
    closedir(proc);
    return children;
}

// The identity of a program file: the running image's is found through
// /proc, even once its file has been replaced.
std::pair<dev_t, ino_t> FileIdentity(const std::string &path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return {0, 0};
    return {info.st_dev, info.st_ino};
}

// "" when numbers are 0 .. sent-1 in order, else what is wrong with them.
std::string Flaws(const std::vector<int> &numbers, int sent)
{
    std::set<int> seen;
    int outOfOrder = 0;
    int duplicates = 0;
    for (size_t i = 0; i < numbers.size(); ++i) {
        outOfOrder += i > 0 && numbers[i] < numbers[i - 1] ? 1 : 0;
        duplicates += seen.insert(numbers[i]).second ? 0 : 1;
    }
    std::string lost;
    int lostCount = 0;
    for (int n = 0; n < sent; ++n) {
        if (seen.count(n) != 0)
            continue;
        if (++lostCount <= 5)
            lost += " " + std::to_string(n);
    }
    if (lostCount == 0 && outOfOrder == 0 && duplicates == 0 && seen.size() == static_cast<size_t>(sent))
        return "";
    return "of " + std::to_string(sent) + " sent: " + std::to_string(lostCount) + " lost (" + lost + " ...), " +
           std::to_string(outOfOrder) + " out of order, " + std::to_string(duplicates) + " twice, " +
           std::to_string(seen.size() - static_cast<size_t>(sent - lostCount)) + " never sent";
}

// An INFO with a Call-ID: the test's word to a phone to end that call.
std::string Info(const std::string &callId, int fromPort)
{
    return "INFO sip:phone@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(fromPort) +
           ";branch=z9hG4bK-end\r\n"
           "From: <sip:test@127.0.0.1>;tag=end\r\n"
           "To: <sip:phone@127.0.0.1>\r\n"
           "Call-ID: " +
           callId +
           "\r\n"
           "CSeq: 1 INFO\r\n"
           "Content-Length: 0\r\n\r\n";
}

// What the serving processes hold, with the users and relays they serve.
struct Footprint {
    int descriptors = 0;
    long residentKb = 0;
    int users = 0;
    int relays = 0;
};

// A phone: SIPp with its own SIP port, behind its own tunnel client.
struct Phone {
    QString user;
    CChildProcess *sipp = nullptr;
    int clientPort = 0; // the tunnel client's phone side
    int sipPort = 0;
    QString log;        // -trace_logs
    std::string callId; // the caller's call, the callee's registration
};

class ReloadPeersTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        workers_ = GetParam();
        if (!QFileInfo(kSipp).isExecutable())
            GTEST_SKIP() << "SIPp is not installed";
        if (!QFileInfo(kKamailio).isExecutable())
            GTEST_SKIP() << "Kamailio is not installed";
        ASSERT_TRUE(dir_.isValid());
        installed_ = Path("sip-tunnel-server");
        ASSERT_TRUE(QFile::copy(kProgram, installed_));
    }

    void TearDown() override
    {
        if (main_ > 0 && !Gone(main_)) {
            kill(main_, SIGTERM);
            CTestLoop::PumpUntil([&] { return Gone(main_); }, seconds(5));
            if (!Gone(main_))
                kill(main_, SIGKILL);
        }
        while (!children_.empty())
            children_.pop_back();
        if (server_.state() != QProcess::NotRunning) {
            server_.kill();
            server_.waitForFinished(5000);
        }
    }

    QString Path(const QString &name) const { return dir_.filePath(name); }

    CChildProcess &Spawn(const QString &program, const QStringList &arguments)
    {
        children_.push_back(std::make_unique<CChildProcess>(program, arguments, dir_.path()));
        EXPECT_TRUE(children_.back()->Start()) << program.toStdString();
        return *children_.back();
    }

    void WriteFile(const QString &name, const QByteArray &content) const
    {
        QFile file(Path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // UDP ports for the peers, free when asked and never handed out twice
    // here (the peers bind them later, all at about the same time).
    int PeerPort()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int port = CTestLoop::FreeUdpPort();
            if (port != 0 && taken_.insert(port).second)
                return port;
        }
        return 0;
    }
    // Four ports from an even one: SIPp's media ports.
    int MediaRange()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int base = CTestLoop::FreeUdpPortRange(4);
            if (base == 0 || taken_.lower_bound(base - 3) != taken_.upper_bound(base + 3))
                continue;
            for (int port = base; port < base + 4; ++port)
                taken_.insert(port);
            return base;
        }
        return 0;
    }
    QStringList SippPorts()
    {
        return {"-i",  "127.0.0.1",
                "-p",  QString::number(PeerPort()),
                "-mp", QString::number(MediaRange()),
                "-cp", QString::number(PeerPort())};
    }

    // Both logs of the server: its processes after a reload write there too.
    std::string ServerLog() const { return ReadFile(Path("out.txt")) + ReadFile(Path("err.txt")); }
    bool WaitInLog(const std::string &text, int count, milliseconds wait = kReloadWait) const
    {
        return CTestLoop::PumpUntil([&] { return Occurrences(ServerLog(), text) >= count; }, wait);
    }

    // The processes that serve calls: the one process, or the workers.
    std::vector<pid_t> Serving() const { return workers_ == 1 ? std::vector<pid_t>{main_} : ChildrenOf(main_); }

    void StartKamailio()
    {
        ASSERT_TRUE(QDir(dir_.path()).mkdir("kamailio"));
        registrarPort_ = PeerPort();
        CChildProcess &registrar =
            Spawn(kKamailio, {"-f", kScenarios + "kamailio.cfg", "-A", "KAMPORT=" + QString::number(registrarPort_),
                              "-DD", "-E", "-Y", Path("kamailio"), "-P", Path("kamailio/kamailio.pid")});
        ASSERT_TRUE(registrar.WaitForOutput("Listening on", kStartWait)) << registrar.Output().toStdString();
    }

    // The server from the installed file, its output in files: a process
    // that takes over after a reload is no child of this test.
    void StartServer()
    {
        listenPort_ = PeerPort();
        metricsPort_ = FreeTcpPort();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", Path("config"));
        env.remove("NOTIFY_SOCKET");
        env.remove("JOURNAL_STREAM");
        // The sanitizer keeps freed memory out of use for a while (256 MB by
        // default), which a process that ran longer holds more of: a small
        // quarantine keeps the resident memory about the program's own.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":quarantine_size_mb=16");
        server_.setProcessEnvironment(env);
        server_.setWorkingDirectory(dir_.path());
        server_.setStandardOutputFile(Path("out.txt"), QIODevice::Append);
        server_.setStandardErrorFile(Path("err.txt"), QIODevice::Append);
        server_.start(installed_,
                      {"--headless", "--listen-ip", "127.0.0.1", "--listen-port", QString::number(listenPort_),
                       "--remote-ip", "127.0.0.1", "--remote-port", QString::number(registrarPort_), "--metrics",
                       "127.0.0.1:" + QString::number(metricsPort_), "--workers", QString::number(workers_),
                       "--no-diagnostic"});
        ASSERT_TRUE(server_.waitForStarted(5000));
        main_ = static_cast<pid_t>(server_.processId());
        ASSERT_TRUE(WaitInLog("TUNNELING SERVER IS RUNNING.", 1, kStartWait)) << ServerLog();
    }

    // One tunnel client per user, started together; their phone-side ports.
    void StartClients()
    {
        std::vector<CChildProcess *> clients;
        for (int i = 0; i < kUsers; ++i)
            clients.push_back(&Spawn(STS_BINARY_DIR "/sip-tunnel-client",
                                     {"--server", "127.0.0.1:" + QString::number(listenPort_), "--local-port", "0"}));
        const QRegularExpression announced(R"(phones on 127\.0\.0\.1:(\d+))");
        for (int i = 0; i < kUsers; ++i) {
            ASSERT_TRUE(clients[i]->WaitForOutput("tunnel server", kStartWait)) << clients[i]->Output().toStdString();
            const auto match = announced.match(clients[i]->Output());
            ASSERT_TRUE(match.hasMatch()) << clients[i]->Output().toStdString();
            Phone &phone = i < kCalls ? callers_[i] : callees_[i - kCalls];
            phone.clientPort = match.captured(1).toInt();
        }
    }

    CChildProcess &StartPhone(Phone &phone, const QString &scenario, const QByteArray &fields, int media)
    {
        WriteFile(phone.user + ".csv", "SEQUENTIAL\n" + fields + "\n");
        phone.log = Path(phone.user + ".log");
        phone.sipPort = PeerPort();
        QStringList args = {"-sf",
                            kScenarios + scenario,
                            "-oocsf",
                            kScenarios + "reload_answer.xml",
                            "-set",
                            "media",
                            QString::number(media),
                            "-inf",
                            Path(phone.user + ".csv"),
                            "127.0.0.1:" + QString::number(phone.clientPort),
                            "-i",
                            "127.0.0.1",
                            "-p",
                            QString::number(phone.sipPort),
                            "-mp",
                            QString::number(MediaRange()),
                            "-cp",
                            QString::number(PeerPort()),
                            "-m",
                            "1",
                            "-trace_logs",
                            "-log_file",
                            phone.log};
        phone.sipp = &Spawn(kNice, kNiceSipp + args + kSippBounds);
        return *phone.sipp;
    }

    // The callees register, then each caller registers and calls its callee;
    // the audio is pointed at the media ports the phones were given.
    void StartPhonesAndCalls(CNumberedAudio &audio)
    {
        for (int i = 0; i < kCalls; ++i) {
            callees_[i].user = QString("callee%1").arg(i, 2, 10, QChar('0'));
            StartPhone(callees_[i], "reload_callee.xml", callees_[i].user.toUtf8() + ";", audio.Port(i, Side::Callee));
        }
        const QRegularExpression registered(R"(registered (\S+))");
        ASSERT_TRUE(CTestLoop::PumpUntil(
            [&] {
                for (const Phone &phone : callees_)
                    if (!registered.match(QString::fromStdString(ReadFile(phone.log))).hasMatch())
                        return false;
                return true;
            },
            kStartWait))
            << "not every callee registered";
        for (Phone &phone : callees_)
            phone.callId = registered.match(QString::fromStdString(ReadFile(phone.log))).captured(1).toStdString();

        for (int i = 0; i < kCalls; ++i) {
            callers_[i].user = QString("caller%1").arg(i, 2, 10, QChar('0'));
            StartPhone(
                callers_[i], "reload_caller.xml",
                (callers_[i].user + ";" + callees_[i].user + ";" + QString::number(audio.Port(i, Side::Caller)) + ";")
                    .toUtf8(),
                audio.Port(i, Side::Caller));
        }
        const QRegularExpression answered(R"(call (\S+) media (\d+))");
        std::vector<bool> pointed(kCalls, false);
        ASSERT_TRUE(CTestLoop::PumpUntil(
            [&] {
                for (int i = 0; i < kCalls; ++i) {
                    if (pointed[i])
                        continue;
                    const auto call = answered.match(QString::fromStdString(ReadFile(callers_[i].log)));
                    if (!call.hasMatch())
                        return false;
                    const auto offer =
                        QRegularExpression("answer " + QRegularExpression::escape(call.captured(1)) + R"( media (\d+))")
                            .match(QString::fromStdString(ReadFile(callees_[i].log)));
                    if (!offer.hasMatch())
                        return false;
                    callers_[i].callId = call.captured(1).toStdString();
                    audio.PointAt(i, Side::Caller, call.captured(2).toInt());
                    audio.PointAt(i, Side::Callee, offer.captured(1).toInt());
                    pointed[i] = true;
                }
                return true;
            },
            kStartWait))
            << "not every call was answered";
    }

    // One INVITE to every user from the registrar's side, each answered.
    void ProbeEveryUser(const std::string &when)
    {
        SCOPED_TRACE(when);
        CChildProcess &probe =
            Spawn(kNice, kNiceSipp +
                             QStringList{"-sf", kScenarios + "reload_probe.xml", "-inf", Path("users.csv"),
                                         "127.0.0.1:" + QString::number(registrarPort_), "-m", QString::number(kUsers),
                                         "-l", QString::number(kUsers), "-r", "100"} +
                             SippPorts() + kSippBounds);
        EXPECT_TRUE(CTestLoop::PumpUntil([&] { return !probe.Running(); }, kProbeWait));
        const QString output = probe.Output();
        EXPECT_EQ(probe.ExitCode(), 0) << output.toStdString();
        EXPECT_EQ(SippCount(output, "Successful call"), kUsers) << output.toStdString();
        EXPECT_EQ(SippCount(output, "Failed call"), 0);
        ++probes_;
    }

    // Descriptors and memory of the serving processes, with the users and
    // relays the metrics show before and after (a relay of an ended call may
    // go in between: then it is taken again).
    std::optional<Footprint> Measure() const
    {
        const auto gauges = [this]() -> std::optional<std::pair<int, int>> {
            const auto reply = HttpGet(metricsPort_, "/metrics");
            if (!reply)
                return std::nullopt;
            auto samples = Samples(reply->body);
            return std::make_pair(static_cast<int>(samples["sip_tunnel_users"]),
                                  static_cast<int>(samples["sip_tunnel_relays"]));
        };
        // The server closes a scrape's connection on its next turn.
        const milliseconds settle = workers_ > 1 ? kSettleWorkers : kSettleSingle;
        // A call's relay that opens or closes between the count of the
        // descriptors and the gauges (a probe's ended call goes 32 s after
        // its BYE), or a connection in its last turn, shows once: only a
        // footprint seen twice in a row is taken. A leak is seen every time.
        std::optional<int> lastRest;
        for (int attempt = 0; attempt < 10; ++attempt) {
            const auto before = gauges();
            CTestLoop::PumpFor(settle);
            Footprint footprint;
            std::vector<pid_t> processes = Serving();
            if (workers_ > 1)
                processes.push_back(main_);
            for (const pid_t pid : processes) {
                footprint.descriptors += OpenDescriptors(pid);
                footprint.residentKb += ResidentKb(pid);
            }
            CTestLoop::PumpFor(settle);
            const auto after = gauges();
            if (before && before == after) {
                footprint.users = before->first;
                footprint.relays = before->second;
                const int rest = footprint.descriptors - footprint.users - footprint.relays;
                if (lastRest == rest)
                    return footprint;
                lastRest = rest;
            }
        }
        return std::nullopt;
    }

    void SignalReload(const std::string &what)
    {
        signals_.emplace_back(CNumberedAudio::Now(), what);
        kill(main_, SIGUSR2);
    }
    // When a moment (CLOCK_REALTIME, ns) came, against the reloads.
    std::string Moment(int64_t ns) const
    {
        std::string last = "before the first reload";
        for (const auto &[at, what] : signals_)
            if (at <= ns)
                last = std::to_string((ns - at) / 1000000) + " ms after the signal of " + what;
        return last;
    }

    // Signals a reload and waits until the new image serves everything.
    // Returns false when it did not within the wait.
    bool Reload(int done)
    {
        SignalReload("reload " + std::to_string(done + 1));
        if (workers_ > 1)
            return WaitInLog("workers replaced one at a time", done + 1) &&
                   CTestLoop::PumpUntil([&] { return ChildrenOf(main_).size() == static_cast<size_t>(workers_); },
                                        kReloadWait);
        const std::string handOver = "reload: pid ";
        if (!WaitInLog(handOver, done + 1))
            return false;
        const std::string log = ServerLog();
        size_t at = std::string::npos;
        for (int i = 0; i <= done; ++i)
            at = log.find(handOver, at == std::string::npos ? 0 : at + 1);
        const pid_t previous = main_;
        main_ = static_cast<pid_t>(std::stoi(log.substr(at + handOver.size())));
        EXPECT_NE(main_, previous);
        EXPECT_TRUE(WaitInLog("reload: took over " + std::to_string(kUsers) + " users", done + 1)) << ServerLog();
        return CTestLoop::PumpUntil([&] { return Gone(previous); }, kReloadWait);
    }

    int workers_ = 1;
    QTemporaryDir dir_;
    QString installed_; // the program file a reload starts, which an upgrade replaces
    std::set<int> taken_;
    // Stopped in reverse order of their start when the test ends.
    std::vector<std::unique_ptr<CChildProcess>> children_;
    QProcess server_;
    pid_t main_ = 0; // the server's main process
    int registrarPort_ = 0;
    int listenPort_ = 0;
    int metricsPort_ = 0;
    std::vector<Phone> callers_ = std::vector<Phone>(kCalls);
    std::vector<Phone> callees_ = std::vector<Phone>(kCalls);
    int probes_ = 0;
    std::vector<std::pair<int64_t, std::string>> signals_; // when each reload was signalled
};

TEST_P(ReloadPeersTest, CallsAudioAndRegistrationsOutliveReloadsAnUpgradeAndABuildThatCannotStart)
{
    // The second build differs in its version text.
    QProcess version;
    version.start(kProgram, {"--version"});
    ASSERT_TRUE(version.waitForFinished(10000));
    const QByteArray firstVersion = version.readAllStandardOutput();
    version.start(kNextProgram, {"--version"});
    ASSERT_TRUE(version.waitForFinished(10000));
    const QByteArray nextVersion = version.readAllStandardOutput();
    ASSERT_FALSE(nextVersion.isEmpty());
    EXPECT_NE(firstVersion, nextVersion);

    StartKamailio();
    StartServer();
    StartClients();
    CNumberedAudio audio(kCalls);
    ASSERT_TRUE(audio.Good());
    StartPhonesAndCalls(audio);
    if (HasFatalFailure())
        return;
    QByteArray users = "SEQUENTIAL\n";
    for (const Phone &phone : callers_)
        users += phone.user.toUtf8() + ";\n";
    for (const Phone &phone : callees_)
        users += phone.user.toUtf8() + ";\n";
    WriteFile("users.csv", users);

    audio.Start();
    ASSERT_TRUE(CTestLoop::PumpUntil(
        [&] {
            for (int i = 0; i < kCalls; ++i)
                if (audio.From(i, Side::Caller).received.empty() || audio.From(i, Side::Callee).received.empty())
                    return false;
            return true;
        },
        kStartWait))
        << "audio does not flow both ways in every call";
    ProbeEveryUser("before the first reload");
    const std::optional<Footprint> before = Measure();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->users, kUsers);

    int reloads = 0;
    int refused = 0;
    while (reloads < kReloads) {
        const auto stepStart = std::chrono::steady_clock::now();
        if (reloads + 1 == kUpgradeAt) {
            // An upgrade replaces the installed file; the running image
            // keeps its own, now nameless.
            ASSERT_TRUE(QFile::copy(kNextProgram, Path("next-build")));
            std::filesystem::rename(Path("next-build").toStdString(), installed_.toStdString());
        }
        const std::string step = "reload " + std::to_string(reloads + 1);
        ASSERT_TRUE(Reload(reloads)) << step << "\n" << ServerLog();
        ++reloads;
        for (const pid_t pid : Serving())
            EXPECT_EQ(FileIdentity("/proc/" + std::to_string(pid) + "/exe"), FileIdentity(installed_.toStdString()))
                << step << ": pid " << pid << " runs another build";
        ProbeEveryUser("after " + step);

        if (reloads == kBrokenAfter) {
            // A build that cannot start: the running processes say why and
            // go on serving.
            ASSERT_TRUE(QFile::rename(installed_, Path("good-build")));
            WriteFile("sip-tunnel-server", "#!/bin/sh\nexit 1\n");
            QFile(installed_).setPermissions(QFileDevice::ExeOwner | QFileDevice::ReadOwner);
            const pid_t serving = main_;
            CTestLoop::PumpUntil([] { return false; }, kBetweenReloads);
            SignalReload("the reload to a build that cannot start");
            EXPECT_TRUE(WaitInLog(kRefused, ++refused)) << ServerLog();
            EXPECT_FALSE(Gone(serving)) << "the running process goes on";
            EXPECT_EQ(main_, serving);
            ProbeEveryUser("after a reload to a build that cannot start");
            ASSERT_TRUE(QFile::remove(installed_));
            ASSERT_TRUE(QFile::rename(Path("good-build"), installed_));
        }
        CTestLoop::PumpUntil([&] { return std::chrono::steady_clock::now() - stepStart >= kBetweenReloads; },
                             kBetweenReloads);
    }

    const std::optional<Footprint> after = Measure();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->users, kUsers);
    // Every user's socket and every relay's is one descriptor; the rest (the
    // Listen Port, the loop's own, the metrics listener) is the same as
    // before the reloads.
    EXPECT_EQ(after->descriptors - after->users - after->relays, before->descriptors - before->users - before->relays)
        << "descriptors " << before->descriptors << " with " << before->relays << " relays before, "
        << after->descriptors << " with " << after->relays << " after";
    // A fresh process holds the state it was handed: its memory is about
    // what the first one held, and what the relays of the probes' ended
    // calls add (they stay 32 s: four times as many after as before). The
    // tolerance of a quarter is for the allocator's and the sanitizer's
    // pools, which differ between a process that ran a while and one that
    // just started. The state held twice, or a leak per reload of some
    // megabytes, goes past it.
    EXPECT_LE(after->residentKb, before->residentKb * 5 / 4 + (after->relays - before->relays) * kRelayKb)
        << "resident " << before->residentKb << " kB before, " << after->residentKb << " kB after";
    std::printf("reload test: %d reloads, descriptors %d -> %d (users %d, relays %d -> %d), resident %ld -> %ld kB\n",
                reloads, before->descriptors, after->descriptors, after->users, before->relays, after->relays,
                before->residentKb, after->residentKb);

    // The audio: every packet both ways, in order, with no silence the path made over 200 ms.
    audio.StopSending();
    CTestLoop::PumpFor(kInFlight);
    audio.Stop();
    int64_t longestGap = 0;
    int64_t longestGapEnd = 0;
    int64_t longestDelay = 0;
    int packets = 0;
    for (int i = 0; i < kCalls; ++i) {
        for (const Side side : {Side::Caller, Side::Callee}) {
            SCOPED_TRACE("call " + std::to_string(i) +
                         (side == Side::Caller ? " towards the callee" : " towards the caller"));
            const CNumberedAudio::Direction direction = audio.From(i, side);
            EXPECT_EQ(Flaws(direction.received, direction.sent), "");
            EXPECT_EQ(direction.strangers, 0);
            EXPECT_LE(direction.longestGapNs, std::chrono::nanoseconds(kLongestGap).count())
                << "the silence ended " << Moment(direction.longestGapEndNs);
            if (direction.longestGapNs > longestGap) {
                longestGap = direction.longestGapNs;
                longestGapEnd = direction.longestGapEndNs;
            }
            longestDelay = std::max(longestDelay, direction.longestDelayNs);
            packets += direction.sent;
        }
    }
    for (const QString &line : QString::fromStdString(ServerLog()).split('\n'))
        if (line.contains("reload: pid") || line.contains("reload failed"))
            std::printf("reload test: server: %s\n", line.toStdString().c_str());
    std::printf("reload test: %d packets, longest silence %lld ms (it ended %s), longest delay %lld ms\n", packets,
                static_cast<long long>(longestGap / 1000000), Moment(longestGapEnd).c_str(),
                static_cast<long long>(longestDelay / 1000000));

    // The callers hang up; then the callees stop refreshing.
    CTestUdpSocket control;
    for (const Phone &phone : callers_)
        EXPECT_TRUE(control.SendRaw(phone.sipPort, Info(phone.callId, control.Port())));
    EXPECT_TRUE(CTestLoop::PumpUntil(
        [&] {
            for (const Phone &phone : callers_)
                if (phone.sipp->Running())
                    return false;
            return true;
        },
        seconds(20)));
    for (const Phone &phone : callees_)
        EXPECT_TRUE(control.SendRaw(phone.sipPort, Info(phone.callId, control.Port())));
    EXPECT_TRUE(CTestLoop::PumpUntil(
        [&] {
            for (const Phone &phone : callees_)
                if (phone.sipp->Running())
                    return false;
            return true;
        },
        seconds(20)));
    // Every phone's own call succeeded, and every call that reached it (the
    // probes, and the callee's call) was answered and ended with a BYE.
    for (const std::vector<Phone> *phones : {&callers_, &callees_}) {
        for (const Phone &phone : *phones) {
            SCOPED_TRACE(phone.user.toStdString());
            const QString output = phone.sipp->Output();
            EXPECT_EQ(phone.sipp->ExitCode(), 0) << output.toStdString();
            EXPECT_EQ(SippCount(output, "Successful call"), 1) << output.toStdString();
            EXPECT_EQ(SippCount(output, "Failed call"), 0);
            const std::string log = ReadFile(phone.log);
            const int reached = probes_ + (phones == &callees_ ? 1 : 0);
            EXPECT_EQ(Occurrences(log, "answer "), reached) << log;
            EXPECT_EQ(Occurrences(log, "ended "), reached) << log;
        }
    }
    EXPECT_EQ(Occurrences(ServerLog(), kRefused), refused) << ServerLog();
}

INSTANTIATE_TEST_SUITE_P(Workers, ReloadPeersTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &param) {
                             return "Workers" + std::to_string(param.param);
                         });

} // namespace
