// Headless mode with several workers. The process the operator started
// opens the Listen Port as a group of shared sockets (one per worker), starts
// every worker as a fresh run of this program on its own socket of the group,
// and supervises: signals go on to the workers, a worker that ends is started
// again on the same socket, and the workers' reports add up to the figures
// of the service. It keeps every socket of the group open itself, so that a
// restarting worker's users keep their place in the group and their
// datagrams wait for the new worker instead of reaching another. It never
// waits for a worker: an end is learnt from the worker's pidfd on the loop,
// so signals, metrics and the watchdog go on while a worker takes its time.
// A reload replaces the workers one at a time: the supervisor starts worker
// i's successor itself (its child, on the same socket of the group, with the
// same index) and hands worker i the other end of a reload's control pair,
// over which the two run the single process's hand-over; worker i + 1's turn
// comes once the successor serves. Main thread only, on the Qt loop.
#pragma once

#include "headless/EngineReport.h"
#include "headless/MetricsServer.h"
#include "net/ReusePortGroup.h"

#include <QObject>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QSocketNotifier;
class QTimer;

class CWorkerSupervisor : public QObject {
public:
    // The environment variable through which a worker learns its place:
    // "INDEX,COUNT,LISTEN-FD,REPORT-FD".
    static constexpr const char *kWorkerVariable = "SIP_TUNNEL_SERVER_WORKER";
    // The program a worker runs: this one, whatever name or path it was
    // started by.
    static constexpr const char *kSelf = "/proc/self/exe";

    // How long the supervisor lets things take, in ms.
    struct Limits {
        // A worker that sends no report for this long is killed and started again.
        int silenceMs = 10000;
        // A worker that closed its line (it is ending) and still runs after
        // this long hangs in its teardown: it is killed and started again.
        int teardownMs = 5000;
        // A worker that ended sooner than this after its start, or cleanly,
        // waits this long before the next start, so a worker that cannot run
        // does not spin and one stopped by a signal to the whole process group
        // is not started again while the supervisor stops.
        int quickEndMs = 1000;
        // After SIGTERM, the workers still running after this long get SIGKILL.
        int stopMs = 8000;
        // A reload's successor that has not served after this long is
        // killed: the reload fails and the worker it was to replace goes on.
        int successorMs = 30000;
    };

    // args: the options that give a worker the settings in force (without
    // the program name); count: the number of workers, at least 2; program:
    // what a worker runs (another program only in tests) until a reload
    // completes, after which a worker started again runs what it started.
    CWorkerSupervisor(std::vector<std::string> args, int count);
    CWorkerSupervisor(std::vector<std::string> args, int count, Limits limits, std::string program);
    // Kills and reaps every worker still running (SIGKILL: not a wait on
    // anything the worker does).
    ~CWorkerSupervisor() override;
    CWorkerSupervisor(const CWorkerSupervisor &) = delete;
    CWorkerSupervisor &operator=(const CWorkerSupervisor &) = delete;

    // onServing runs once, when every worker has served for the first time;
    // onFinished once, when every worker has ended after Stop (failed false)
    // or after a worker ended before all had served (failed true).
    void OnServing(std::function<void()> onServing) { onServing_ = std::move(onServing); }
    void OnFinished(std::function<void(bool failed)> onFinished) { onFinished_ = std::move(onFinished); }
    // A message from worker index that is not a report (its calls), at
    // most kMaxMessage bytes.
    static constexpr std::size_t kMaxMessage = 128 * 1024;
    void OnMessage(std::function<void(int index, std::string_view message)> onMessage)
    {
        onMessage_ = std::move(onMessage);
    }

    // Opens the Listen Port's group (port in host order) and starts every
    // worker. False with error set, and nothing left running, on failure.
    bool Start(int listenPort, std::string &error);
    // SIGTERM to every worker; finished once all have ended.
    void Stop();
    // SIGUSR1 to every worker, each of which drains and exits; none is
    // started again, and finished comes once all have ended.
    void Drain();
    bool IsDraining() const { return draining_; }
    // Sends signal to every running worker.
    void Forward(int signal) const;

    // Replaces the workers one at a time by fresh runs of program, each
    // taking over its predecessor's sockets and state; the first failure
    // stops the roll and leaves the workers not yet replaced as they are.
    // False with why (nothing done) when no reload can begin now (one is in
    // progress, the workers are starting, stopping or draining).
    bool Reload(std::string program, std::string &why);
    bool IsReloading() const { return rollIndex_ >= 0; }
    // Once per reload that began: ok, or why it failed.
    void OnReloaded(std::function<void(bool ok, const std::string &why)> onReloaded)
    {
        onReloaded_ = std::move(onReloaded);
    }

    // The sum of the running workers' last reports, plus the counters of
    // the workers that ended (so that totals never go back).
    CEngineReport Sum() const;
    CMetricsServer::Workers Figures() const;
    // Sum's status line and ", workers K of N".
    std::string StatusLine() const;

private:
    using Clock = std::chrono::steady_clock;
    // One process: a worker, a reload's successor, or one that is leaving
    // (it handed over, or it was a successor that failed).
    struct Worker {
        pid_t pid = -1;
        int pidfd = -1; // readable once the process has ended; -1 without pidfds
        std::unique_ptr<QSocketNotifier> exitNotifier;
        int fd = -1; // the supervisor's end of the report line; -1 once it closed
        std::unique_ptr<QSocketNotifier> notifier;
        bool serving = false;
        bool ending = false; // its line closed: it is on its way out
        Clock::time_point started;
        Clock::time_point lastReport;
        Clock::time_point endingSince;
        CEngineReport report;
    };
    enum class Role { Worker, Successor, Leaving };
    struct Found {
        Worker *worker = nullptr;
        Role role = Role::Worker;
        int index = -1; // its place among workers_ or leaving_
    };

    // Starts program as worker index into process; control, when not -1,
    // is the successor's end of a reload's control pair.
    bool Spawn(int index, const std::string &program, int control, Worker &process, std::string &error);
    Found Find(pid_t pid);
    void OnReport(pid_t pid);
    void LineClosed(pid_t pid);
    // Reaps the process if it has ended, without waiting.
    void TryReap(pid_t pid);
    void Ended(pid_t pid, int status);
    // Closes what the supervisor holds of an ended process.
    static void Release(Worker &process);
    void Restart(int index);
    void CheckSilence();
    void FinishIfDone();
    int Running() const;
    // A reload's steps: worker index's turn, the successor's first report,
    // the end of the roll.
    void Turn(int index);
    void Promote();
    void RollFailed(const std::string &why);
    void RollDone();
    // Kills the successor, if any, and lets it end among the leaving.
    void DropSuccessor();
    std::vector<pid_t> Pids() const;

    std::vector<std::string> args_;
    Limits limits_;
    std::string program_;
    std::vector<Worker> workers_;
    std::unique_ptr<Worker> successor_;
    std::vector<std::unique_ptr<Worker>> leaving_;
    CReusePortGroup group_;
    CEngineReport ended_;
    uint64_t restarts_ = 0;
    bool allServed_ = false;
    bool stopping_ = false;
    bool draining_ = false;
    bool failed_ = false;
    bool finished_ = false;
    // The reload in progress: whose turn it is (-1: none), what it starts,
    // when it and the current turn began, and a number that tells a stale retry of
    // a turn from the current one.
    int rollIndex_ = -1;
    std::string rollProgram_;
    Clock::time_point rollBegan_;
    Clock::time_point turnBegan_;
    uint64_t rollNumber_ = 0;
    std::unique_ptr<QTimer> silence_;
    std::unique_ptr<QTimer> stopDeadline_;
    // Without pidfds (a kernel before 5.3): ended workers are looked for
    // with waitpid(WNOHANG) on this timer instead.
    std::unique_ptr<QTimer> reaper_;
    std::function<void()> onServing_;
    std::function<void(bool)> onFinished_;
    std::function<void(int, std::string_view)> onMessage_;
    std::function<void(bool, const std::string &)> onReloaded_;
    std::vector<char> message_ = std::vector<char>(kMaxMessage);
};
