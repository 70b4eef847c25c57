// A worker's end of the line to its supervisor: sends the engine's report
// once a second (the first at once: it says that the worker serves), takes
// the supervisor's one request (hand over to a successor) and stops the loop
// when the supervisor has gone. Engine thread only.
#pragma once

#include "headless/EngineReport.h"

#include <QObject>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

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

    // A second message sent after every report (the worker's calls), when
    // it gives one; the supervisor tells the two apart by their form.
    void SendAlso(std::function<std::string()> message) { also_ = std::move(message); }
    // The supervisor's request to hand everything over to successor, which
    // it started with the other end of control (owned by the callee).
    static constexpr const char *kReloadRequest = "RELOAD ";
    void OnReload(std::function<void(pid_t successor, int control)> reload) { reload_ = std::move(reload); }
    // Sends the first report and starts the periodic ones.
    void Start();

private:
    void Send() const;
    void OnReadable();

    int fd_;
    std::function<CEngineReport()> report_;
    std::function<std::string()> also_;
    std::function<void(pid_t, int)> reload_;
    std::unique_ptr<QTimer> timer_;
    std::unique_ptr<QSocketNotifier> notifier_;
};
