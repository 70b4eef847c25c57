// A worker's end of the line to its supervisor: sends the engine's report
// once a second (the first at once: it says that the worker serves), then
// its other messages (its calls), takes the supervisor's one request (hand
// over to a successor) and stops the loop when the supervisor has gone.
// Engine thread only.
#pragma once

#include "headless/EngineReport.h"

#include <QObject>

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QSocketNotifier;
class QTimer;

class CWorkerReporter : public QObject {
public:
    static constexpr int kPeriodMs = 1000;

    // fd: this worker's end of a SOCK_SEQPACKET pair, owned from now on.
    CWorkerReporter(int fd, std::function<CEngineReport()> report);
    ~CWorkerReporter() override;
    CWorkerReporter(const CWorkerReporter &) = delete;
    CWorkerReporter &operator=(const CWorkerReporter &) = delete;

    // Messages sent after every report (the worker's calls), in order; the
    // supervisor tells them from a report by their form. What the line
    // cannot take at once goes as it drains, without ever waiting, the
    // report first; until the last message has gone, no new ones are asked
    // for (the report still goes, its newest counters).
    void SendAlso(std::function<std::vector<std::string>()> messages) { also_ = std::move(messages); }
    // The supervisor's request to hand everything over to successor, which
    // it started with the other end of control (owned by the callee).
    static constexpr const char *kReloadRequest = "RELOAD ";
    void OnReload(std::function<void(pid_t successor, int control)> reload) { reload_ = std::move(reload); }
    // Sends the first report and starts the periodic ones.
    void Start();

private:
    void Send();
    void SendWaiting();
    // False when the line has no room now (EAGAIN).
    bool SendOne(const void *data, std::size_t size) const;
    void OnReadable();

    int fd_;
    std::function<CEngineReport()> report_;
    std::function<std::vector<std::string>()> also_;
    CEngineReport waitingReport_{};
    bool reportWaits_ = false;
    std::vector<std::string> waiting_; // messages not sent yet, from next_ on
    std::size_t next_ = 0;
    std::function<void(pid_t, int)> reload_;
    std::unique_ptr<QTimer> timer_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QSocketNotifier> writable_; // on while messages wait
};
