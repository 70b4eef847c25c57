// The status page of headless mode, on the metrics listener: GET / serves a
// page (its script, style and plotting library from the program's own
// resources) that reads GET /status.json once a second: the server, the
// figures of the last second, ten minutes of history and the calls. Every
// response carries a strict Content-Security-Policy; the listener answers
// GET and HEAD only. Engine (or supervisor) thread, on the Qt loop.
#pragma once

#include "headless/CallSource.h"
#include "headless/EngineReport.h"
#include "headless/MetricsServer.h"
#include "net/StatusHistory.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

class QHttpServer;
class QTimer;

class CStatusPage {
public:
    static constexpr int kPeriodMs = 1000;
    static constexpr const char *kSecurityPolicy =
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
        "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

    // The bounds the page shows the figures against.
    struct Limits {
        uint64_t maxUsers = 0;
        uint64_t maxRelays = 0;
        uint64_t mediaPorts = 0; // ports in the relay range
        uint64_t workers = 1;    // configured
    };

    // report and workers as the metrics server's; calls may be null (no
    // table). onTick runs first on every tick, to bring calls up to date.
    CStatusPage(std::function<CEngineReport()> report, std::function<CMetricsServer::Workers()> workers,
                const CCallSource *calls, Limits limits, std::function<void()> onTick = {});
    ~CStatusPage();
    CStatusPage(const CStatusPage &) = delete;
    CStatusPage &operator=(const CStatusPage &) = delete;

    // Registers the page's routes, the headers every response gets and the
    // refusal of any method but GET and HEAD.
    void Route(QHttpServer &server);
    // Takes the first sample and starts the one-second timer.
    void Start();
    // A reload: the history goes on in the next process (or here again
    // after a failed one) from where it was; set before Start.
    const CStatusHistory &History() const { return history_; }
    void SetHistory(const CStatusHistory &history) { history_ = history; }
    // One second: a sample of the report into the history, and the calls.
    void Tick();
    // The page's data, with the history after sample number since.
    QByteArray Json(uint64_t since) const;

private:
    std::function<CEngineReport()> report_;
    std::function<CMetricsServer::Workers()> workers_;
    const CCallSource *calls_;
    Limits limits_;
    std::function<void()> onTick_;
    CStatusHistory history_;
    QElapsedTimer uptime_;
    // Made by Tick: the descriptors in use and their limit, and the calls.
    std::pair<uint64_t, uint64_t> descriptors_;
    QJsonObject callsJson_;
    std::unique_ptr<QTimer> timer_;
};
