#include "headless/WorkerSupervisor.h"

#include "engine/SocketListenUDP.h"
#include "headless/CallTableWire.h"
#include "headless/HeadlessRunner.h"
#include "headless/ServiceLog.h"
#include "headless/ServiceReload.h"
#include "headless/WorkerReporter.h"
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
    const auto end = [](Worker &process) {
        const pid_t pid = process.pid;
        Release(process);
        if (pid > 0) {
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    };
    for (Worker &worker : workers_)
        end(worker);
    if (successor_)
        end(*successor_);
    for (const std::unique_ptr<Worker> &process : leaving_)
        end(*process);
}

bool CWorkerSupervisor::Start(int listenPort, std::string &error)
{
    if (!group_.Open(listenPort, static_cast<int>(workers_.size()), CSocketListenUDP::kSocketBuffer, error)) {
        error = "cannot open UDP port " + std::to_string(listenPort) + " for " + std::to_string(workers_.size()) +
                " workers: " + error;
        return false;
    }
    for (int i = 0; i < static_cast<int>(workers_.size()); ++i) {
        if (!Spawn(i, program_, -1, workers_[static_cast<std::size_t>(i)], error)) {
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

bool CWorkerSupervisor::Spawn(int index, const std::string &programPath, int control, Worker &process,
                              std::string &error)
{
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
        bool inherited = !text.starts_with(std::string(kWorkerVariable) + "=") &&
                         !text.starts_with(std::string(CServiceReload::kVariable) + "=");
        for (const std::string_view prefix : kNotInherited)
            inherited = inherited && !text.starts_with(prefix);
        if (inherited)
            envTexts.emplace_back(text);
    }
    envTexts.push_back(std::string(kWorkerVariable) + "=" + std::to_string(index) + "," +
                       std::to_string(workers_.size()) + "," + std::to_string(listenFd) + "," +
                       std::to_string(line[1]));
    if (control >= 0)
        envTexts.push_back(std::string(CServiceReload::kVariable) + "=" + std::to_string(control));
    std::vector<char *> argv = Pointers(argTexts);
    std::vector<char *> envp = Pointers(envTexts);
    const char *program = programPath.c_str();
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
        if (control >= 0)
            fcntl(control, F_SETFD, 0);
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

    process.pid = pid;
    process.fd = line[0];
    process.serving = false;
    process.ending = false;
    process.report = {};
    process.started = process.lastReport = Clock::now();
    // The handlers name the process by its pid, which stays its own until it
    // is reaped here, wherever its record moves meanwhile.
    process.notifier = std::make_unique<QSocketNotifier>(process.fd, QSocketNotifier::Read);
    connect(process.notifier.get(), &QSocketNotifier::activated, this, [this, pid] { OnReport(pid); });
    // Nobody else reaps our children, so the pid still names this child.
    // (A pidfd is always close-on-exec: no later worker inherits it.)
    process.pidfd = OpenPidfd(pid);
    if (process.pidfd >= 0) {
        process.exitNotifier = std::make_unique<QSocketNotifier>(process.pidfd, QSocketNotifier::Read);
        connect(process.exitNotifier.get(), &QSocketNotifier::activated, this, [this, pid] { TryReap(pid); });
    } else if (!reaper_) {
        reaper_ = std::make_unique<QTimer>();
        connect(reaper_.get(), &QTimer::timeout, this, [this] {
            for (const pid_t each : Pids())
                TryReap(each);
        });
        reaper_->start(kReapPollMs);
    }
    return true;
}

// Every message of a worker's calls fits the buffer it is read into.
static_assert(CallTableWire::kMaxPageBytes <= CWorkerSupervisor::kMaxMessage &&
              CallTableWire::kMaxBytes <= CWorkerSupervisor::kMaxMessage);

CWorkerSupervisor::Found CWorkerSupervisor::Find(pid_t pid)
{
    if (pid <= 0)
        return {};
    for (std::size_t i = 0; i < workers_.size(); ++i)
        if (workers_[i].pid == pid)
            return {&workers_[i], Role::Worker, static_cast<int>(i)};
    if (successor_ && successor_->pid == pid)
        return {successor_.get(), Role::Successor, rollIndex_};
    for (std::size_t i = 0; i < leaving_.size(); ++i)
        if (leaving_[i]->pid == pid)
            return {leaving_[i].get(), Role::Leaving, static_cast<int>(i)};
    return {};
}

std::vector<pid_t> CWorkerSupervisor::Pids() const
{
    std::vector<pid_t> pids;
    for (const Worker &worker : workers_)
        if (worker.pid > 0)
            pids.push_back(worker.pid);
    if (successor_ && successor_->pid > 0)
        pids.push_back(successor_->pid);
    for (const std::unique_ptr<Worker> &process : leaving_)
        pids.push_back(process->pid);
    return pids;
}

void CWorkerSupervisor::OnReport(pid_t pid)
{
    const Found found = Find(pid);
    if (found.worker == nullptr || found.worker->fd < 0)
        return;
    Worker &worker = *found.worker;
    for (;;) {
        const ssize_t n = recv(worker.fd, message_.data(), message_.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0) {
            // End of file: the worker is ending (it closes its line first
            // thing in its teardown, or its exit closed it).
            LineClosed(pid);
            return;
        }
        // A message of the worker's calls is told by its form, not its
        // length, which may happen to be a report's.
        const std::string_view message(message_.data(), static_cast<std::size_t>(n));
        if (n != static_cast<ssize_t>(sizeof(CEngineReport)) || CallTableWire::IsCallsMessage(message)) {
            // The calls of a worker in place; those of a successor before
            // it serves, or of one that leaves, would show a call twice.
            if (onMessage_ && found.role == Role::Worker)
                onMessage_(found.index, message);
            continue;
        }
        std::memcpy(&worker.report, message_.data(), sizeof(CEngineReport));
        worker.lastReport = Clock::now();
        if (found.role == Role::Successor) {
            // Its first report: it serves, with everything of the worker it
            // replaces. The rest of its line is read from its new place.
            Promote();
            return;
        }
        if (worker.serving || found.role != Role::Worker)
            continue;
        worker.serving = true;
        Log(LogPriority::Info, Name(found.index, worker.pid) + " serves");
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

void CWorkerSupervisor::LineClosed(pid_t pid)
{
    const Found found = Find(pid);
    if (found.worker == nullptr)
        return;
    Worker &worker = *found.worker;
    worker.notifier.reset();
    close(worker.fd);
    worker.fd = -1;
    worker.ending = true;
    worker.endingSince = Clock::now();
    // Its exit comes through the pidfd; until then it may still be tearing
    // down, and the silence check gives it limits_.teardownMs.
    TryReap(pid);
}

void CWorkerSupervisor::TryReap(pid_t pid)
{
    if (Find(pid).worker == nullptr)
        return;
    int status = 0;
    pid_t reaped;
    do {
        reaped = waitpid(pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != pid)
        return;
    // A worker that handed over leaves as soon as its successor serves: the
    // successor's first report may wait unread on its line, and is read
    // before the end is judged.
    const Found found = Find(pid);
    if (found.role == Role::Worker && successor_ && found.index == rollIndex_) {
        OnReport(successor_->pid);
        // A clean exit during its turn is the one after SERVING: the
        // successor holds everything now, even if its report is late, and
        // killing it would lose it all. (Should it fail still, it is a
        // worker that ended, and is started again.)
        if (successor_ && WIFEXITED(status) && WEXITSTATUS(status) == CHeadlessRunner::kExitOk)
            Promote();
    }
    Ended(pid, status);
}

void CWorkerSupervisor::Release(Worker &process)
{
    process.notifier.reset();
    if (process.fd >= 0)
        close(process.fd);
    process.fd = -1;
    process.exitNotifier.reset();
    if (process.pidfd >= 0)
        close(process.pidfd);
    process.pidfd = -1;
}

void CWorkerSupervisor::Ended(pid_t pid, int status)
{
    const Found found = Find(pid);
    if (found.worker == nullptr)
        return;
    Release(*found.worker);
    if (found.role == Role::Leaving) {
        // Its traffic counters and its ended calls' outcomes went on with
        // its successor in the state; the rest of its totals (its own
        // sockets' calls, its call records) did not.
        CEngineReport rest = found.worker->report;
        rest.counters = {};
        rest.calls = {};
        ended_.AddTotals(rest);
        leaving_.erase(leaving_.begin() + found.index);
        FinishIfDone();
        return;
    }
    if (found.role == Role::Successor) {
        const std::string name = Name(found.index, pid);
        successor_.reset();
        RollFailed("the new " + name + " " + HowItEnded(status) + " before it served");
        FinishIfDone();
        return;
    }

    const int index = found.index;
    Worker &worker = *found.worker;
    const std::string name = Name(index, worker.pid);
    worker.pid = -1;
    worker.ending = false;
    worker.serving = false;
    ended_.AddTotals(worker.report);
    worker.report = {};
    if (successor_ && rollIndex_ == index) {
        // Its successor cannot take over from a process that has gone: it
        // is started again as any worker is.
        DropSuccessor();
        RollFailed(name + " " + HowItEnded(status) + " during its reload");
    }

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
    if (!Spawn(index, program_, -1, workers_[static_cast<std::size_t>(index)], error)) {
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
    // A successor that takes too long fails the reload through its end.
    if (successor_ && now - successor_->started > std::chrono::milliseconds(limits_.successorMs)) {
        Log(LogPriority::Error, "the new " + Name(rollIndex_, successor_->pid) + " has not served after " +
                                    std::to_string(limits_.successorMs) + " ms; killing it");
        kill(successor_->pid, SIGKILL);
    }
    // One that handed over and does not leave.
    for (const std::unique_ptr<Worker> &process : leaving_)
        if (now - process->endingSince > std::chrono::milliseconds(limits_.stopMs))
            kill(process->pid, SIGKILL);
}

void CWorkerSupervisor::Stop()
{
    if (!stopping_) {
        stopping_ = true;
        if (IsReloading())
            RollFailed("the service stops");
        Forward(SIGTERM);
        for (const std::unique_ptr<Worker> &process : leaving_)
            kill(process->pid, SIGTERM);
        stopDeadline_ = std::make_unique<QTimer>();
        stopDeadline_->setSingleShot(true);
        connect(stopDeadline_.get(), &QTimer::timeout, this, [this] {
            for (const pid_t pid : Pids())
                kill(pid, SIGKILL);
        });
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
    if (IsReloading())
        RollFailed("the service drains");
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
    return static_cast<int>(Pids().size());
}

bool CWorkerSupervisor::Reload(std::string program, std::string &why)
{
    if (IsReloading())
        why = "a reload is in progress";
    else if (stopping_ || draining_)
        why = draining_ ? "the workers drain" : "the service stops";
    else if (!allServed_)
        why = "the workers are still starting";
    else if (program.empty())
        why = "the program's path is not known";
    else
        why.clear();
    if (!why.empty())
        return false;
    rollProgram_ = std::move(program);
    rollBegan_ = turnBegan_ = Clock::now();
    ++rollNumber_;
    Turn(0);
    return true;
}

void CWorkerSupervisor::Turn(int index)
{
    if (index >= static_cast<int>(workers_.size())) {
        RollDone();
        return;
    }
    rollIndex_ = index;
    Worker &worker = workers_[static_cast<std::size_t>(index)];
    if (worker.pid <= 0 || !worker.serving || worker.ending) {
        // It is being started again after an end of its own: its turn waits
        // for it to serve, within the limit of a successor.
        if (Clock::now() - turnBegan_ > std::chrono::milliseconds(limits_.successorMs)) {
            RollFailed("worker " + std::to_string(index) + " does not serve");
            return;
        }
        QTimer::singleShot(kReapPollMs, this, [this, index, number = rollNumber_] {
            if (rollNumber_ == number && rollIndex_ == index)
                Turn(index);
        });
        return;
    }
    std::array<int, 2> pair{-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()) != 0) {
        RollFailed(std::string("no control pair: ") + std::strerror(errno));
        return;
    }
    auto successor = std::make_unique<Worker>();
    std::string error;
    const bool spawned = Spawn(index, rollProgram_, pair[1], *successor, error);
    close(pair[1]);
    if (!spawned) {
        close(pair[0]);
        RollFailed(error);
        return;
    }
    successor_ = std::move(successor);
    Log(LogPriority::Info, "reload: starting the new " + Name(index, successor_->pid) + " to take over from pid " +
                               std::to_string(worker.pid));
    // The worker takes its end of the control pair and runs the hand-over
    // with the successor; this process keeps no end of it, so that either's
    // end is seen by the other at once.
    const bool asked =
        worker.fd >= 0 &&
        CServiceReload::Send(worker.fd, std::string(CWorkerReporter::kReloadRequest) + std::to_string(successor_->pid),
                             {pair[0]});
    close(pair[0]);
    if (!asked) {
        DropSuccessor();
        RollFailed(Name(index, worker.pid) + " cannot be asked to hand over");
    }
}

void CWorkerSupervisor::Promote()
{
    const int index = rollIndex_;
    Worker &old = workers_[static_cast<std::size_t>(index)];
    const pid_t previous = old.pid;
    // It leaves once it hears that its successor serves; its line and its
    // end are watched until then.
    old.endingSince = Clock::now();
    leaving_.push_back(std::make_unique<Worker>(std::move(old)));
    workers_[static_cast<std::size_t>(index)] = std::move(*successor_);
    successor_.reset();
    Worker &worker = workers_[static_cast<std::size_t>(index)];
    worker.serving = true;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - worker.started);
    Log(LogPriority::Info, Name(index, worker.pid) + " serves in place of pid " + std::to_string(previous) + " (in " +
                               std::to_string(took.count()) + " ms)");
    // The next turn from the loop: this one may be inside the successor's
    // line handler.
    QTimer::singleShot(0, this, [this, index, number = rollNumber_] {
        if (rollNumber_ != number || rollIndex_ != index)
            return;
        turnBegan_ = Clock::now();
        Turn(index + 1);
    });
}

void CWorkerSupervisor::DropSuccessor()
{
    if (!successor_)
        return;
    kill(successor_->pid, SIGKILL);
    successor_->endingSince = Clock::now();
    leaving_.push_back(std::move(successor_));
}

void CWorkerSupervisor::RollFailed(const std::string &why)
{
    if (!IsReloading())
        return;
    const int index = rollIndex_;
    DropSuccessor();
    rollIndex_ = -1;
    ++rollNumber_;
    std::string left = "worker " + std::to_string(index) +
                       (workers_[static_cast<std::size_t>(index)].pid > 0 ? " goes on serving" : " is started again");
    if (index > 0)
        left += "; workers 0 to " + std::to_string(index - 1) + " run the new program";
    Log(LogPriority::Error, "reload failed: " + why + "; " + left);
    // A stop says so to systemd itself; a reload's end would contradict it.
    if (onReloaded_ && !stopping_)
        onReloaded_(false, why);
}

void CWorkerSupervisor::RollDone()
{
    rollIndex_ = -1;
    ++rollNumber_;
    // A worker started again from now on runs what the others run.
    program_ = rollProgram_;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - rollBegan_);
    Log(LogPriority::Notice, "reload: " + std::to_string(workers_.size()) + " workers replaced one at a time in " +
                                 std::to_string(took.count()) + " ms");
    if (onReloaded_)
        onReloaded_(true, {});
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
