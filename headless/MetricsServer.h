// The metrics endpoint of headless mode: GET /metrics over HTTP answers with
// the engine's counts and the process's basics in the Prometheus text format.
// Served by Qt's HTTP server on the engine thread's loop; a scrape only
// formats figures that are already in memory (and reads /proc/self), so it
// never waits on anything.
#pragma once

#include "headless/EngineReport.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QHttpServer;

class CMetricsServer {
public:
    static constexpr const char *kPath = "/metrics";
    static constexpr const char *kContentType = "text/plain; version=0.0.4; charset=utf-8";
    // The live calls: a JSON array of their records so far.
    static constexpr const char *kCallsPath = "/calls";
    static constexpr const char *kJsonType = "application/json";

    // With workers: how many serve, how often one was started again, and
    // each one's users (index = worker).
    struct Workers {
        uint64_t serving = 0;
        uint64_t restarts = 0;
        std::vector<uint64_t> users;
    };

    // report gives the figures of a scrape: one engine's, or the sum of the
    // workers'. workers, when given, adds their families.
    explicit CMetricsServer(std::function<CEngineReport()> report, std::function<Workers()> workers = {});
    ~CMetricsServer();
    CMetricsServer(const CMetricsServer &) = delete;
    CMetricsServer &operator=(const CMetricsServer &) = delete;

    // More routes on the same listener (the status page), registered by
    // Listen before it takes its first request.
    void AddRoutes(std::function<void(QHttpServer &)> routes) { routes_ = std::move(routes); }
    // Listens on "ADDRESS:PORT" (checked by the settings). False with error
    // set when the port cannot be had.
    bool Listen(const std::string &endpoint, std::string &error);
    // The first HTTP server of a process loads Qt's TLS backend (some 12 ms,
    // far more on a busy host); later ones take microseconds. A reload's new
    // process calls this before it takes the sockets over, so that its
    // Listen does not hold them unread that long.
    static void Prepare();
    // The body of a scrape.
    QByteArray Text() const;
    // The body of GET /calls (a JSON array); "[]" until set.
    void SetCalls(std::function<std::string()> calls) { calls_ = std::move(calls); }

private:
    std::function<CEngineReport()> report_;
    std::function<Workers()> workers_;
    std::function<std::string()> calls_;
    std::function<void(QHttpServer &)> routes_;
    std::unique_ptr<QHttpServer> server_;
};
