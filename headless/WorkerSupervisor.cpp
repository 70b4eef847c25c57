#include "headless/WorkerSupervisor.h"

#include "engine/SocketListenUDP.h"
#include "headless/CallTableWire.h"
#include "headless/HeadlessRunner.h"
#include "headless/ServiceLog.h"
#include "settings/ProductInfo.h"

#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <utility>

extern char **environ;

namespace {

constexpr int kSilenceCheckMs = 1000;
constexpr int kReapPollMs = 100;
// What a worker must not inherit: systemd speaks to the supervisor alone.
constexpr std::array<std::string_view, 3> kNotInherited = {"NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="};

void Log(LogPriority priority, const std::string &text)
{
    CServiceLog::Write(priority, std::string(ProductInfo::kProgram) + ": " + text);
}

std::string Name(int index, pid_t pid)
{
    return "worker " + std::to_string(index) + " (pid " + std::to_string(pid) + ")";
}

std::string HowItEnded(int status)
{
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char *name = sigabbrev_np(WTERMSIG(status));
        return std::string("was killed by SIG") + (name != nullptr ? name : std::to_string(WTERMSIG(status)).c_str());
    }
    return "ended";
}

// A descriptor that becomes readable when the process ends; -1 where the
// kernel has none (the reaper's timer stands in).
int OpenPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

std::vector<char *> Pointers(std::vector<std::string> &texts)
{
    std::vector<char *> pointers;
    for (std::string &text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

CWorkerSupervisor::CWorkerSupervisor(std::vector<std::string> args, int count)
    : CWorkerSupervisor(std::move(args), count, Limits{}, kSelf)
{
}

CWorkerSupervisor::CWorkerSupervisor(std::vector<std::string> args, int count, Limits limits, std::string program)
    : args_(std::move(args)), limits_(limits), program_(std::move(program)), workers_(static_cast<std::size_t>(count))
{
}

CWorkerSupervisor::~CWorkerSupervisor()
{
    for (Worker &worker : workers_) {
        worker.notifier.reset();
        worker.exitNotifier.reset();
        if (worker.fd >= 0)
            close(worker.fd);
        if (worker.pidfd >= 0)
            close(worker.pidfd);
        if (worker.pid > 0) {
            kill(worker.pid, SIGKILL);
            while (waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

bool CWorkerSupervisor::Start(int listenPort, std::string &error)
{
    if (!group_.Open(listenPort, static_cast<int>(workers_.size()), CSocketListenUDP::kSocketBuffer, error)) {
        error = "cannot open UDP port " + std::to_string(listenPort) + " for " + std::to_string(workers_.size()) +
                " workers: " + error;
        return false;
    }
    for (int i = 0; i < static_cast<int>(workers_.size()); ++i) {
        if (!Spawn(i, error)) {
            for (Worker &worker : workers_)
                if (worker.pid > 0)
                    kill(worker.pid, SIGKILL);
            return false;
        }
    }
    silence_ = std::make_unique<QTimer>();
    connect(silence_.get(), &QTimer::timeout, this, [this] { CheckSilence(); });
    silence_->start(kSilenceCheckMs);
    return true;
}

bool CWorkerSupervisor::Spawn(int index, std::string &error)
{
    Worker &worker = workers_[static_cast<std::size_t>(index)];
    int line[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, line) != 0) {
        error = std::string("cannot make a report line: ") + std::strerror(errno);
        return false;
    }
    const int listenFd = group_.Descriptor(index);

    // Everything the child needs is made before the fork: between fork and
    // exec it may only make system calls.
    // Its name in ps and pgrep -f says which worker it is.
    std::vector<std::string> argTexts = {std::string(ProductInfo::kProgram) + ": worker " + std::to_string(index)};
    argTexts.insert(argTexts.end(), args_.begin(), args_.end());
    std::vector<std::string> envTexts;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        bool inherited = !text.starts_with(std::string(kWorkerVariable) + "=");
        for (const std::string_view prefix : kNotInherited)
            inherited = inherited && !text.starts_with(prefix);
        if (inherited)
            envTexts.emplace_back(text);
    }
    envTexts.push_back(std::string(kWorkerVariable) + "=" + std::to_string(index) + "," +
                       std::to_string(workers_.size()) + "," + std::to_string(listenFd) + "," +
                       std::to_string(line[1]));
    std::vector<char *> argv = Pointers(argTexts);
    std::vector<char *> envp = Pointers(envTexts);
    const char *program = program_.c_str();
    const pid_t parent = getpid();

    // Signals wait until the child has its own handlers: ours would write
    // into the supervisor's signal pipe from the child.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = fork();
    if (pid == 0) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP})
            std::signal(signal, SIG_DFL);
        // A worker outlives no supervisor, not even one killed outright.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(1);
        fcntl(listenFd, F_SETFD, 0);
        fcntl(line[1], F_SETFD, 0);
        // The stop and hang-up signals stay blocked across exec: one that
        // comes before the worker's handlers are in place (the supervisor
        // passes every SIGHUP on at once) waits for them instead of ending
        // the worker by its default action. The worker's signal pipe
        // unblocks them once it handles them.
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&held, signal);
        sigprocmask(SIG_SETMASK, &held, nullptr);
        execve(program, argv.data(), envp.data());
        _exit(127);
    }
    const int forkErrno = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close(line[1]);
    if (pid < 0) {
        close(line[0]);
        error = std::string("cannot start a worker: ") + std::strerror(forkErrno);
        return false;
    }

    worker.pid = pid;
    worker.fd = line[0];
    worker.serving = false;
    worker.ending = false;
    worker.report = {};
    worker.started = worker.lastReport = Clock::now();
    worker.notifier = std::make_unique<QSocketNotifier>(worker.fd, QSocketNotifier::Read);
    connect(worker.notifier.get(), &QSocketNotifier::activated, this, [this, index] { OnReport(index); });
    // Nobody else reaps our children, so the pid still names this child.
    // (A pidfd is always close-on-exec: no later worker inherits it.)
    worker.pidfd = OpenPidfd(pid);
    if (worker.pidfd >= 0) {
        worker.exitNotifier = std::make_unique<QSocketNotifier>(worker.pidfd, QSocketNotifier::Read);
        connect(worker.exitNotifier.get(), &QSocketNotifier::activated, this, [this, index] { TryReap(index); });
    } else if (!reaper_) {
        reaper_ = std::make_unique<QTimer>();
        connect(reaper_.get(), &QTimer::timeout, this, [this] {
            for (std::size_t i = 0; i < workers_.size(); ++i)
                TryReap(static_cast<int>(i));
        });
        reaper_->start(kReapPollMs);
    }
    return true;
}

// Every message of a worker's calls fits the buffer it is read into.
static_assert(CallTableWire::kMaxPageBytes <= CWorkerSupervisor::kMaxMessage &&
              CallTableWire::kMaxBytes <= CWorkerSupervisor::kMaxMessage);

void CWorkerSupervisor::OnReport(int index)
{
    Worker &worker = workers_[static_cast<std::size_t>(index)];
    for (;;) {
        const ssize_t n = recv(worker.fd, message_.data(), message_.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0) {
            // End of file: the worker is ending (it closes its line first
            // thing in its teardown, or its exit closed it).
            LineClosed(index);
            return;
        }
        // A message of the worker's calls is told by its form, not its
        // length, which may happen to be a report's.
        const std::string_view message(message_.data(), static_cast<std::size_t>(n));
        if (n != static_cast<ssize_t>(sizeof(CEngineReport)) || CallTableWire::IsCallsMessage(message)) {
            if (onMessage_)
                onMessage_(index, message);
            continue;
        }
        std::memcpy(&worker.report, message_.data(), sizeof(CEngineReport));
        worker.lastReport = Clock::now();
        if (worker.serving)
            continue;
        worker.serving = true;
        Log(LogPriority::Info, Name(index, worker.pid) + " serves");
        bool all = true;
        for (const Worker &other : workers_)
            all = all && other.serving;
        if (all && !allServed_) {
            allServed_ = true;
            if (onServing_)
                onServing_();
        }
    }
}

void CWorkerSupervisor::LineClosed(int index)
{
    Worker &worker = workers_[static_cast<std::size_t>(index)];
    worker.notifier.reset();
    close(worker.fd);
    worker.fd = -1;
    worker.ending = true;
    worker.endingSince = Clock::now();
    // Its exit comes through the pidfd; until then it may still be tearing
    // down, and the silence check gives it limits_.teardownMs.
    TryReap(index);
}

void CWorkerSupervisor::TryReap(int index)
{
    Worker &worker = workers_[static_cast<std::size_t>(index)];
    if (worker.pid <= 0)
        return;
    int status = 0;
    pid_t reaped;
    do {
        reaped = waitpid(worker.pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == worker.pid)
        Ended(index, status);
}

void CWorkerSupervisor::Ended(int index, int status)
{
    Worker &worker = workers_[static_cast<std::size_t>(index)];
    worker.notifier.reset();
    if (worker.fd >= 0)
        close(worker.fd);
    worker.fd = -1;
    worker.exitNotifier.reset();
    if (worker.pidfd >= 0)
        close(worker.pidfd);
    worker.pidfd = -1;
    const std::string name = Name(index, worker.pid);
    worker.pid = -1;
    worker.ending = false;
    worker.serving = false;
    ended_.AddTotals(worker.report);
    worker.report = {};

    if (stopping_ || draining_) {
        Log(LogPriority::Info, name + " " + HowItEnded(status));
        FinishIfDone();
        return;
    }
    if (!allServed_) {
        Log(LogPriority::Error, name + " " + HowItEnded(status) + " before it served");
        failed_ = true;
        Stop();
        return;
    }
    // A clean exit means a stop signal reached the worker itself (Ctrl-C
    // reaches the whole process group): the supervisor's own signal is
    // likely on its way, so the new start waits too.
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == CHeadlessRunner::kExitOk;
    const bool quick = clean || Clock::now() - worker.started < std::chrono::milliseconds(limits_.quickEndMs);
    Log(LogPriority::Warning, name + " " + HowItEnded(status));
    QTimer::singleShot(quick ? limits_.quickEndMs : 0, this, [this, index] { Restart(index); });
}

void CWorkerSupervisor::Restart(int index)
{
    if (stopping_ || draining_)
        return;
    Log(LogPriority::Notice, "starting worker " + std::to_string(index) + " again");
    std::string error;
    if (!Spawn(index, error)) {
        Log(LogPriority::Error, "worker " + std::to_string(index) + ": " + error);
        QTimer::singleShot(limits_.quickEndMs, this, [this, index] { Restart(index); });
        return;
    }
    ++restarts_;
}

void CWorkerSupervisor::CheckSilence()
{
    if (stopping_)
        return;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        const Worker &worker = workers_[i];
        if (worker.pid <= 0)
            continue;
        if (worker.ending && now - worker.endingSince > std::chrono::milliseconds(limits_.teardownMs)) {
            // It hangs in its teardown: its exit, which SIGKILL brings
            // through the pidfd, starts it again.
            Log(LogPriority::Error, Name(static_cast<int>(i), worker.pid) + " is still ending after " +
                                        std::to_string(limits_.teardownMs) + " ms; killing it");
            kill(worker.pid, SIGKILL);
        } else if (!worker.ending && now - worker.lastReport > std::chrono::milliseconds(limits_.silenceMs)) {
            // Its loop is stuck (or it never started serving).
            Log(LogPriority::Error, Name(static_cast<int>(i), worker.pid) + " has not reported for " +
                                        std::to_string(limits_.silenceMs) + " ms; killing it");
            kill(worker.pid, SIGKILL);
        }
    }
}

void CWorkerSupervisor::Stop()
{
    if (!stopping_) {
        stopping_ = true;
        Forward(SIGTERM);
        stopDeadline_ = std::make_unique<QTimer>();
        stopDeadline_->setSingleShot(true);
        connect(stopDeadline_.get(), &QTimer::timeout, this, [this] { Forward(SIGKILL); });
        stopDeadline_->start(limits_.stopMs);
    }
    // From the loop, so that a caller inside a handler sees the finish after
    // it returned.
    QTimer::singleShot(0, this, [this] { FinishIfDone(); });
}

void CWorkerSupervisor::FinishIfDone()
{
    if (finished_ || (!stopping_ && !draining_) || Running() > 0)
        return;
    finished_ = true;
    stopDeadline_.reset();
    silence_.reset();
    reaper_.reset();
    if (onFinished_)
        onFinished_(failed_);
}

void CWorkerSupervisor::Drain()
{
    if (stopping_ || draining_)
        return;
    draining_ = true;
    Forward(SIGUSR1);
    QTimer::singleShot(0, this, [this] { FinishIfDone(); });
}

void CWorkerSupervisor::Forward(int signal) const
{
    for (const Worker &worker : workers_)
        if (worker.pid > 0)
            kill(worker.pid, signal);
}

int CWorkerSupervisor::Running() const
{
    int running = 0;
    for (const Worker &worker : workers_)
        running += worker.pid > 0 ? 1 : 0;
    return running;
}

CEngineReport CWorkerSupervisor::Sum() const
{
    CEngineReport sum;
    sum.AddTotals(ended_);
    for (const Worker &worker : workers_)
        sum.Add(worker.report);
    return sum;
}

CMetricsServer::Workers CWorkerSupervisor::Figures() const
{
    CMetricsServer::Workers figures;
    figures.restarts = restarts_;
    for (const Worker &worker : workers_) {
        figures.serving += worker.serving ? 1 : 0;
        figures.users.push_back(worker.report.users);
    }
    return figures;
}

std::string CWorkerSupervisor::StatusLine() const
{
    return Sum().StatusLine() + ", workers " + std::to_string(Figures().serving) + " of " +
           std::to_string(workers_.size());
}
