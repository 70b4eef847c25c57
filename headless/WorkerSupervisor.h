// Headless mode with several workers. The process the operator started
// opens the Listen Port as a group of shared sockets (one per worker), starts
// every worker as a fresh run of this program on its own socket of the group,
// and supervises: signals go on to the workers, a worker that ends is started
// again on the same socket, and the workers' reports add up to the figures
// of the service. It keeps every socket of the group open itself, so that a
// restarting worker's users keep their place in the group and their
// datagrams wait for the new worker instead of reaching another. Main thread
// only, on the Qt loop.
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
#include <vector>

class QSocketNotifier;
class QTimer;

class CWorkerSupervisor : public QObject {
public:
    // The environment variable through which a worker learns its place:
    // "INDEX,LISTEN-FD,REPORT-FD".
    static constexpr const char *kWorkerVariable = "SIP_TUNNEL_SERVER_WORKER";
    // A worker that sends no report for this long is killed and started again.
    static constexpr int kSilenceMs = 10000;
    // A worker that ended sooner than this after its start, or cleanly,
    // waits this long before the next start, so a worker that cannot run
    // does not spin and one stopped by a signal to the whole process group
    // is not started again while the supervisor stops.
    static constexpr int kQuickEndMs = 1000;
    // After SIGTERM, the workers still running after this long get SIGKILL.
    static constexpr int kStopMs = 8000;

    // args: the options that give a worker the settings in force (without
    // the program name); count: the number of workers, at least 2.
    CWorkerSupervisor(std::vector<std::string> args, int count);
    // Kills and reaps every worker still running.
    ~CWorkerSupervisor() override;
    CWorkerSupervisor(const CWorkerSupervisor &) = delete;
    CWorkerSupervisor &operator=(const CWorkerSupervisor &) = delete;

    // onServing runs once, when every worker has served for the first time;
    // onFinished once, when every worker has ended after Stop (failed false)
    // or after a worker ended before all had served (failed true).
    void OnServing(std::function<void()> onServing) { onServing_ = std::move(onServing); }
    void OnFinished(std::function<void(bool failed)> onFinished) { onFinished_ = std::move(onFinished); }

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

    // The sum of the running workers' last reports, plus the counters of
    // the workers that ended (so that totals never go back).
    CEngineReport Sum() const;
    CMetricsServer::Workers Figures() const;
    // Sum's status line and ", workers K of N".
    std::string StatusLine() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Worker {
        pid_t pid = -1;
        int fd = -1; // the supervisor's end of the report line
        std::unique_ptr<QSocketNotifier> notifier;
        bool serving = false;
        Clock::time_point started;
        Clock::time_point lastReport;
        CEngineReport report;
    };

    bool Spawn(int index, std::string &error);
    void OnReport(int index);
    void Ended(int index);
    void Restart(int index);
    void CheckSilence();
    void FinishIfDone();
    int Running() const;

    std::vector<std::string> args_;
    std::vector<Worker> workers_;
    CReusePortGroup group_;
    CEngineReport ended_;
    uint64_t restarts_ = 0;
    bool allServed_ = false;
    bool stopping_ = false;
    bool draining_ = false;
    bool failed_ = false;
    bool finished_ = false;
    std::unique_ptr<QTimer> silence_;
    std::unique_ptr<QTimer> stopDeadline_;
    std::function<void()> onServing_;
    std::function<void(bool)> onFinished_;
};
