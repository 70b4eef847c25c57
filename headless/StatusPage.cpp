/*
 * Serves the status page over QHttpServer: the embedded assets and a JSON document at
 * /status.json. Start calls Tick at once and then every kPeriodMs. Tick runs onTick_, pushes the
 * engine report into history_, and caches the descriptor counts and the calls table. Json combines
 * a fresh report with those caches and the history seconds after the page's `since`. An
 * afterRequest handler adds the security headers and strips HEAD bodies; the missing handler
 * answers 404 or 405.
 */
#include "headless/StatusPage.h"

#include "net/Dispatcher.h"
#include "net/SendQueue.h"
#include "settings/ProductInfo.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrlQuery>

#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

namespace {

using Method = QHttpServerRequest::Method;

// The page's files, built into the program from its resources; the plotting
// library comes from Debian's libjs-chart.js at build time.
struct Asset {
    const char *path;
    const char *resource;
    const char *type;
};
// Each resource is read once, in Route; one that cannot be opened is served with an empty body.
// /favicon.ico serves the SVG file with the SVG type.
constexpr Asset kAssets[] = {
    {"/", ":/status/index.html", "text/html; charset=utf-8"},
    {"/status.js", ":/status/status.js", "text/javascript; charset=utf-8"},
    {"/status.css", ":/status/status.css", "text/css; charset=utf-8"},
    {"/chart.js", ":/status/chart.min.js", "text/javascript; charset=utf-8"},
    {"/favicon.svg", ":/status/favicon.svg", "image/svg+xml"},
    {"/favicon.ico", ":/status/favicon.svg", "image/svg+xml"},
};
constexpr const char *kJsonPath = "/status.json";

// Used for the ASCII names of series, drop reasons and send methods.
QString Latin1(std::string_view text)
{
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QByteArray ReadResource(const char *name)
{
    QFile file(QString::fromLatin1(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The headers of every answer of the listener: nothing but this server's
// own files may run or load, nothing is sniffed into another type, nothing
// is kept by a cache between two looks.
void AddSecurityHeaders(QHttpServerResponse &response)
{
    response.setHeader("Content-Security-Policy", CStatusPage::kSecurityPolicy);
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.setHeader("Referrer-Policy", "no-referrer");
    response.setHeader("Cache-Control", "no-store");
}

// A negative figure means no value and becomes JSON null: -1 gives null, 2.5 gives 2.5.
QJsonValue Figure(int64_t value)
{
    return value < 0 ? QJsonValue() : QJsonValue(static_cast<double>(value));
}

QJsonValue Figure(double value)
{
    return value < 0 ? QJsonValue() : QJsonValue(value);
}

// Keeps the two entries in index order, each passed through Figure.
QJsonArray PerDirection(const std::array<int64_t, 2> &values)
{
    return {Figure(values[0]), Figure(values[1])};
}

QJsonArray PerDirection(const std::array<double, 2> &values)
{
    return {Figure(values[0]), Figure(values[1])};
}

// Text from the network as JSON text: invalid UTF-8 becomes U+FFFD; the
// page sets it as text, never as markup.
QJsonObject CallObject(const CCallSource::Call &call)
{
    // endMs of 0 or less gives null, so a call still in progress has no end time.
    return QJsonObject{
        {"user", QString::fromUtf8(call.user.data(), static_cast<qsizetype>(call.user.size()))},
        {"call_id", QString::fromUtf8(call.callId.data(), static_cast<qsizetype>(call.callId.size()))},
        {"worker", call.worker},
        {"start_ms", static_cast<double>(call.startMs)},
        {"end_ms", call.endMs > 0 ? QJsonValue(static_cast<double>(call.endMs)) : QJsonValue()},
        {"end_reason", QString::fromStdString(call.endReason)},
        {"packets", PerDirection(call.packets)},
        {"loss_percent", PerDirection(call.lossPercent)},
        {"jitter_ms", PerDirection(call.jitterMs)},
    };
}

QJsonObject Totals(const CTrafficCounters &counts)
{
    QJsonObject dropped;
    // One entry per drop reason, keyed by ReasonName, covering all kDropReasons.
    for (std::size_t i = 0; i < CTrafficCounters::kDropReasons; ++i) {
        const auto reason = static_cast<DropReason>(i);
        dropped.insert(Latin1(CTrafficCounters::ReasonName(reason)), static_cast<double>(counts.Dropped(reason)));
    }
    return QJsonObject{
        {"sip_from_user", static_cast<double>(counts.sipFromUser)},
        {"sip_to_server", static_cast<double>(counts.sipToServer)},
        {"sip_from_server", static_cast<double>(counts.sipFromServer)},
        {"sip_to_user", static_cast<double>(counts.sipToUser)},
        {"media_packets_received", static_cast<double>(counts.mediaPacketsReceived)},
        {"media_packets_sent", static_cast<double>(counts.mediaPacketsSent)},
        {"media_bytes_received", static_cast<double>(counts.mediaBytesReceived)},
        {"media_bytes_sent", static_cast<double>(counts.mediaBytesSent)},
        {"calls_started", static_cast<double>(counts.callsStarted)},
        {"dropped", dropped},
    };
}

// Descriptors open in this process and its limit (0 when unlimited).
std::pair<uint64_t, uint64_t> Descriptors()
{
    // Counts the entries in /proc/self/fd.
    const auto used = static_cast<uint64_t>(
        QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
    rlimit limit{};
    // The limit is also 0 when getrlimit fails.
    const uint64_t most = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 0;
    return {used, most};
}

} // namespace

CStatusPage::CStatusPage(std::function<CEngineReport()> report, std::function<CMetricsServer::Workers()> workers,
                         const CCallSource *calls, Limits limits, std::function<void()> onTick)
    : report_(std::move(report)), workers_(std::move(workers)), calls_(calls), limits_(limits),
      onTick_(std::move(onTick))
{
    // uptime_s counts from construction.
    uptime_.start();
}

CStatusPage::~CStatusPage() = default;

void CStatusPage::Route(QHttpServer &server)
{
    // Body and type are captured by value, so each route answers from its own copy.
    for (const Asset &asset : kAssets) {
        const QByteArray body = ReadResource(asset.resource);
        const QByteArray type = asset.type;
        server.route(QString::fromLatin1(asset.path), Method::Get | Method::Head,
                     [body, type] { return QHttpServerResponse(type, body); });
    }
    // Example: since=120 with history held from second 50 to 130 returns seconds 121 to 130. A
    // missing or non-numeric since gives 0, which returns all of the history.
    server.route(kJsonPath, Method::Get | Method::Head, [this](const QHttpServerRequest &request) {
        // since: the newest sample the page holds; it gets the ones after.
        const QString since = QUrlQuery(request.url()).queryItemValue("since");
        bool ok = false;
        const qulonglong held = since.toULongLong(&ok);
        return QHttpServerResponse("application/json", Json(ok ? held : 0));
    });
    server.afterRequest([](QHttpServerResponse &&response, const QHttpServerRequest &request) {
        if (request.method() == Method::Head) {
            // The HEAD answer keeps the type and status but drops the body, and any header on the
            // original apart from the security headers.
            QHttpServerResponse head(response.mimeType(), QByteArray(), response.statusCode());
            AddSecurityHeaders(head);
            return head;
        }
        AddSecurityHeaders(response);
        return std::move(response);
    });
    // Routes answer GET and HEAD; any other method on any path is refused,
    // so that no request can change anything.
    server.setMissingHandler([](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
        // GET or HEAD on an unknown path gets 404; any other method gets 405 with Allow.
        const bool reading = request.method() == Method::Get || request.method() == Method::Head;
        QHttpServerResponse response(
            "text/plain; charset=utf-8", reading ? QByteArray("not found\n") : QByteArray("method not allowed\n"),
            reading ? QHttpServerResponder::StatusCode::NotFound : QHttpServerResponder::StatusCode::MethodNotAllowed);
        if (!reading)
            response.setHeader("Allow", "GET, HEAD");
        AddSecurityHeaders(response);
        response.write(std::move(responder));
    });
}

void CStatusPage::Start()
{
    // The first Tick runs before the timer starts, so the history and caches hold data before the
    // first JSON request.
    Tick();
    timer_ = std::make_unique<QTimer>();
    // The timer itself is the context, so destroying timer_ also drops the connection.
    QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this] { Tick(); });
    timer_->start(kPeriodMs);
}

void CStatusPage::Tick()
{
    // onTick_ runs before the report is taken, so the report reflects whatever it did.
    if (onTick_)
        onTick_();
    // report_ is called without a check, so it must be set.
    const CEngineReport report = report_();
    history_.Push(report.counters, report.users, report.relays);
    // What changes at most once a second is made once a second, however
    // many pages ask.
    descriptors_ = Descriptors();
    // Without a call source, "calls" is an empty object.
    callsJson_ = QJsonObject();
    if (calls_ != nullptr) {
        const CCallSource::Table table = calls_->Calls();
        QJsonArray live;
        for (const CCallSource::Call &call : table.live)
            live.append(CallObject(call));
        QJsonArray ended;
        for (const CCallSource::Call &call : table.ended)
            ended.append(CallObject(call));
        callsJson_ =
            QJsonObject{{"live", live}, {"live_total", static_cast<double>(table.liveTotal)}, {"ended", ended}};
    }
}

QByteArray CStatusPage::Json(uint64_t since) const
{
    // The report is fresh for every request, while the descriptor counts and the calls table come
    // from the last Tick.
    const CEngineReport report = report_();
    const auto [descriptorsUsed, descriptorsLimit] = descriptors_;

    QJsonObject server{
        {"version", ProductInfo::kVersion},
        {"uptime_s", static_cast<double>(uptime_.elapsed() / 1000)},
        {"workers_configured", static_cast<double>(limits_.workers)},
        {"send_method", Latin1(CSendQueue::MethodName(CDispatcher::Instance().Sends().GetMethod()))},
        {"descriptors_used", static_cast<double>(descriptorsUsed)},
        {"descriptors_limit", static_cast<double>(descriptorsLimit)},
    };
    QJsonArray workerUsers;
    // With a worker source, the counts come from it and worker_users lists each worker's users.
    // Without one, workers_alive comes from the report and worker_users stays empty.
    if (workers_) {
        const CMetricsServer::Workers workers = workers_();
        server.insert("workers_alive", static_cast<double>(workers.serving));
        server.insert("worker_restarts", static_cast<double>(workers.restarts));
        for (const uint64_t users : workers.users)
            workerUsers.append(static_cast<double>(users));
    } else {
        server.insert("workers_alive", static_cast<double>(report.running));
    }

    const uint64_t last = history_.Seconds();
    QJsonObject rates;
    // Before the first second is recorded, last_second is an empty object.
    if (last > 0)
        for (std::size_t s = 0; s < CStatusHistory::kSeriesCount; ++s)
            rates.insert(Latin1(CStatusHistory::SeriesName(s)), static_cast<double>(history_.At(last)[s]));
    const QJsonObject now{
        {"users", static_cast<double>(report.users)},
        {"max_users", static_cast<double>(limits_.maxUsers)},
        {"relays", static_cast<double>(report.relays)},
        {"max_relays", static_cast<double>(limits_.maxRelays)},
        {"media_ports", static_cast<double>(limits_.mediaPorts)},
        {"last_second", rates},
    };

    // When since is at or past last, first exceeds last and every series is empty.
    const uint64_t first = std::max(history_.Oldest(), since + 1);
    QJsonObject series;
    for (std::size_t s = 0; s < CStatusHistory::kSeriesCount; ++s) {
        QJsonArray values;
        for (uint64_t second = first; second <= last; ++second)
            values.append(static_cast<double>(history_.At(second)[s]));
        series.insert(Latin1(CStatusHistory::SeriesName(s)), values);
    }
    const QJsonObject history{
        {"first", static_cast<double>(first)},
        {"last", static_cast<double>(last)},
        {"series", series},
    };

    // time_ms is wall-clock time, unlike the history's second numbers.
    const QJsonObject root{
        {"time_ms", static_cast<double>(QDateTime::currentMSecsSinceEpoch())},
        {"server", server},
        {"now", now},
        {"totals", Totals(report.counters)},
        {"history", history},
        {"worker_users", workerUsers},
        {"calls", callsJson_},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}
