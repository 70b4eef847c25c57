// The metrics endpoint of headless mode: GET /metrics over HTTP answers with
// the engine's counts and the process's basics in the Prometheus text format.
// Served by Qt's HTTP server on the engine thread's loop; a scrape only
// formats figures that are already in memory (and reads /proc/self), so it
// never waits on anything.
#pragma once

#include <QByteArray>

#include <memory>
#include <string>

class CMainObject;
class QHttpServer;

class CMetricsServer {
public:
    static constexpr const char *kPath = "/metrics";
    static constexpr const char *kContentType = "text/plain; version=0.0.4; charset=utf-8";

    explicit CMetricsServer(const CMainObject &engine);
    ~CMetricsServer();
    CMetricsServer(const CMetricsServer &) = delete;
    CMetricsServer &operator=(const CMetricsServer &) = delete;

    // Listens on "ADDRESS:PORT" (checked by the settings). False with error
    // set when the port cannot be had.
    bool Listen(const std::string &endpoint, std::string &error);
    // The body of a scrape.
    QByteArray Text() const;

private:
    const CMainObject &engine_;
    std::unique_ptr<QHttpServer> server_;
};
