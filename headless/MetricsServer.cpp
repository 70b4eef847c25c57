/*
 * Serves the engine's figures in the Prometheus text exposition format over a QHttpServer that is
 * bound to a CHttpListener, next to a JSON page of calls and any routes the owner adds. Listen
 * splits "host:port", installs the routes and only then binds the listener; if the port is
 * refused, the server is dropped again. Each scrape calls Text(), which takes a fresh
 * CEngineReport and the optional worker figures through the stored callbacks. It writes them
 * through CExposition and ends with process figures read from /proc and getrlimit.
 */
#include "headless/MetricsServer.h"

#include "headless/HttpListener.h"
#include "net/SendQueue.h"
#include "net/TrafficCounters.h"
#include "records/CallOutcomes.h"
#include "settings/ProductInfo.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerResponse>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <utility>

namespace {

// Appends families in the text exposition format: "# HELP", "# TYPE", then
// its samples, one per line.
class CExposition {
public:
    // Each family is written once, before its samples. A family with several labelled samples,
    // such as one per worker or per reason, calls Family once and then Sample for each label.
    void Family(std::string_view name, std::string_view type, std::string_view help)
    {
        text_ += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
        text_ += "# TYPE " + std::string(name) + " " + std::string(type) + "\n";
    }
    // The labels arrive already formatted, without braces, and braces are added only when they are
    // non-empty. For example, ("x", "a=\"b\"", 3) gives the line x{a="b"} 3.
    void Sample(std::string_view name, std::string_view labels, uint64_t value)
    {
        text_.append(name);
        if (!labels.empty())
            text_.append(1, '{').append(labels).append(1, '}');
        text_.append(1, ' ').append(std::to_string(value)).append(1, '\n');
    }
    // Has no labels and prints three decimals, so 12.3456 becomes "12.346". It is used for CPU
    // seconds and the start time.
    void Sample(std::string_view name, double value)
    {
        char number[64];
        std::snprintf(number, sizeof number, "%.3f", value);
        text_ += std::string(name) + " " + number + "\n";
    }
    // Prints six decimals, which keeps histogram sums of small values, such as loss ratios, from
    // rounding to zero.
    void SampleReal(std::string_view name, std::string_view labels, double value)
    {
        char number[64];
        std::snprintf(number, sizeof number, "%.6f", value);
        text_.append(name);
        if (!labels.empty())
            text_.append(1, '{').append(labels).append(1, '}');
        text_.append(1, ' ').append(number).append(1, '\n');
    }
    // A histogram's samples from each bucket's own count: cumulative
    // buckets, +Inf, _sum and _count. labels: "" or "a=\"b\"" put before le.
    template <std::size_t N>
    void Histogram(std::string_view name, std::string_view labels, const CFixedHistogram<N> &histogram,
                   const std::array<double, N> &bounds)
    {
        // The caller's labels come first and le comes last. For example, direction="to_user"
        // becomes direction="to_user",le="0.5".
        const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
        uint64_t cumulative = 0;
        char bound[64];
        // Runs N + 1 times: indexes 0 to N-1 pair with the bounds, and index N is the overflow
        // bucket shown as +Inf. For example, bounds {1, 5} with bucket counts {2, 3, 1} give
        // le="1" 2, le="5" 5 and le="+Inf" 6.
        for (std::size_t i = 0; i <= N; ++i) {
            cumulative += histogram.buckets[i];
            if (i < N)
                std::snprintf(bound, sizeof bound, "%g", bounds[i]);
            else
                std::snprintf(bound, sizeof bound, "+Inf");
            Sample(std::string(name) + "_bucket", prefix + "le=\"" + bound + "\"", cumulative);
        }
        SampleReal(std::string(name) + "_sum", labels, histogram.sum);
        Sample(std::string(name) + "_count", labels, histogram.count);
    }
    QByteArray Bytes() const { return QByteArray(text_.data(), static_cast<qsizetype>(text_.size())); }

private:
    std::string text_;
};

// What /proc/self/stat says about the process: CPU time in ticks, start in
// ticks after boot, sizes. The second field (the name) may hold blanks and
// parentheses, so the fields are read after its last ')'.
struct ProcessStat {
    bool valid = false;
    uint64_t userTicks = 0;
    uint64_t systemTicks = 0;
    uint64_t startTicks = 0;
    uint64_t virtualBytes = 0;
    uint64_t residentPages = 0;
};

// Returns with valid false when the file cannot be opened, holds no ')', or yields fewer than five
// values.
ProcessStat ReadProcessStat()
{
    ProcessStat stat;
    QFile file("/proc/self/stat");
    if (!file.open(QIODevice::ReadOnly))
        return stat;
    const QByteArray line = file.readAll();
    // The last ')' is searched for because a process name may itself contain ')'.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return stat;
    // After the name: state (3), then fields 4 to 13, utime (14), stime (15),
    // 16 to 21, starttime (22), vsize (23), rss (24).
    const int read =
        std::sscanf(line.constData() + close + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %" SCNu64 " %" SCNu64
                    " %*d %*d %*d %*d %*d %*d %" SCNu64 " %" SCNu64 " %" SCNu64,
                    &stat.userTicks, &stat.systemTicks, &stat.startTicks, &stat.virtualBytes, &stat.residentPages);
    // The %*-suppressed conversions do not count in sscanf's return, so 5 means that all wanted
    // fields were read.
    stat.valid = read == 5;
    return stat;
}

// Gives the clock's reading as fractional seconds, for example 12 s and 500000000 ns as 12.5.
double Seconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void AppendProcess(CExposition &out)
{
    const ProcessStat stat = ReadProcessStat();
    // The clock ticks per second convert utime, stime and starttime, and the page size converts
    // the resident page count to bytes.
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // When the stat or either sysconf value is missing, the CPU, memory and start families are all
    // left out, but the descriptor counts below are still reported.
    if (stat.valid && ticksPerSecond > 0 && pageSize > 0) {
        const auto ticks = static_cast<double>(ticksPerSecond);
        out.Family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
        // For example, 250 user ticks and 50 system ticks at 100 ticks per second give 3.000.
        out.Sample("process_cpu_seconds_total", static_cast<double>(stat.userTicks + stat.systemTicks) / ticks);
        out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        out.Sample("process_resident_memory_bytes", {}, stat.residentPages * static_cast<uint64_t>(pageSize));
        out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
        out.Sample("process_virtual_memory_bytes", {}, stat.virtualBytes);
        // The start lies that long before now on the boot clock, which is
        // the clock /proc counts in; the wall clock dates it.
        const double started =
            Seconds(CLOCK_REALTIME) - (Seconds(CLOCK_BOOTTIME) - static_cast<double>(stat.startTicks) / ticks);
        // For example, with a wall clock of 1000000 s, a boot clock of 5000 s and a starttime of
        // 200000 ticks at 100 per second, the process started 2000 s after boot, 3000 s ago, so
        // the sample is 997000.000.
        out.Family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
        out.Sample("process_start_time_seconds", started);
    }
    // Each entry of /proc/self/fd is a symbolic link. Links to sockets or pipes point at no file,
    // so QDir::System is needed to list them as well.
    const QDir descriptors("/proc/self/fd");
    if (descriptors.exists()) {
        out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
        out.Sample("process_open_fds", {},
                   static_cast<uint64_t>(
                       descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size()));
    }
    rlimit limit{};
    // An unlimited limit is left out instead of being printed as a huge number.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
        out.Sample("process_max_fds", {}, static_cast<uint64_t>(limit.rlim_cur));
    }
}

} // namespace

// The report callback must be set, because Text() calls it unconditionally. The workers callback
// may be empty, and then no worker families are written.
CMetricsServer::CMetricsServer(std::function<CEngineReport()> report, std::function<Workers()> workers)
    : report_(std::move(report)), workers_(std::move(workers))
{
}

CMetricsServer::~CMetricsServer() = default;

// Builds a QHttpServer and destroys it again at once, and keeps no state.
void CMetricsServer::Prepare()
{
    QHttpServer warm;
}

bool CMetricsServer::Listen(const std::string &endpoint, std::string &error)
{
    const std::size_t colon = endpoint.rfind(':');
    const QHostAddress address(QString::fromStdString(endpoint.substr(0, colon)));
    const auto port = static_cast<quint16>(std::stoi(endpoint.substr(colon + 1)));

    // Another call replaces the previous server and, with it, its routes and listener.
    server_ = std::make_unique<QHttpServer>();
    // The body is rebuilt by Text() on every request, so each scrape sees current figures.
    server_->route(kPath, QHttpServerRequest::Method::Get | QHttpServerRequest::Method::Head,
                   [this] { return QHttpServerResponse(kContentType, Text()); });
    server_->route(kCallsPath, QHttpServerRequest::Method::Get, [this] {
        // calls_ is read when a request arrives, not when Listen runs. While it is empty, the page
        // is an empty JSON array.
        const std::string body = calls_ ? calls_() : std::string("[]\n");
        return QHttpServerResponse(kJsonType, QByteArray(body.data(), static_cast<qsizetype>(body.size())));
    });
    // The extra routes are added after the built-in ones and before the listener is bound.
    if (routes_)
        routes_(*server_);
    // A listener of our own: it bounds the connections and their
    // descriptors, and a refused port says why.
    auto *listener = new CHttpListener(server_.get());
    // The listener is a child of server_, so resetting the server on failure also deletes the
    // listener.
    if (!listener->Listen(address, port, error)) {
        server_.reset();
        return false;
    }
    // The server is bound only after the port has been had, so a failed Listen leaves no server.
    server_->bind(listener);
    return true;
}

QByteArray CMetricsServer::Text() const
{
    // One report is taken per scrape, so every figure in the response comes from the same
    // snapshot.
    const CEngineReport report = report_();
    const CTrafficCounters &counts = report.counters;
    CExposition out;
    out.Family("sip_tunnel_up", "gauge", "1 while the tunnel engine runs.");
    // Reported as 0 or 1 whatever count running holds.
    out.Sample("sip_tunnel_up", {}, report.running > 0 ? 1 : 0);
    out.Family("sip_tunnel_users", "gauge", "User routes, each with its own socket towards the SIP server.");
    out.Sample("sip_tunnel_users", {}, report.users);
    out.Family("sip_tunnel_relays", "gauge", "Media relays, one UDP port per call.");
    out.Sample("sip_tunnel_relays", {}, report.relays);
    // The per-worker samples are labelled with the worker's index in workers.users, starting at 0.
    if (workers_) {
        const Workers workers = workers_();
        out.Family("sip_tunnel_workers", "gauge", "Worker processes that serve.");
        out.Sample("sip_tunnel_workers", {}, workers.serving);
        out.Family("sip_tunnel_worker_restarts_total", "counter", "Workers started again after one ended.");
        out.Sample("sip_tunnel_worker_restarts_total", {}, workers.restarts);
        out.Family("sip_tunnel_worker_users", "gauge", "User routes of each worker.");
        for (std::size_t i = 0; i < workers.users.size(); ++i)
            out.Sample("sip_tunnel_worker_users", "worker=\"" + std::to_string(i) + "\"", workers.users[i]);
    }

    out.Family("sip_tunnel_sip_messages_total", "counter", "SIP messages by direction through the tunnel.");
    out.Sample("sip_tunnel_sip_messages_total", "direction=\"from_user\"", counts.sipFromUser);
    out.Sample("sip_tunnel_sip_messages_total", "direction=\"to_server\"", counts.sipToServer);
    out.Sample("sip_tunnel_sip_messages_total", "direction=\"from_server\"", counts.sipFromServer);
    out.Sample("sip_tunnel_sip_messages_total", "direction=\"to_user\"", counts.sipToUser);

    out.Family("sip_tunnel_dropped_total", "counter", "Datagrams dropped, by reason.");
    // Every drop reason is iterated by index, so each one appears even while its count is zero.
    for (std::size_t i = 0; i < CTrafficCounters::kDropReasons; ++i) {
        const auto reason = static_cast<DropReason>(i);
        out.Sample("sip_tunnel_dropped_total", "reason=\"" + std::string(CTrafficCounters::ReasonName(reason)) + "\"",
                   counts.Dropped(reason));
    }

    out.Family("sip_tunnel_media_bytes_total", "counter", "Media bytes at the relay ports, by direction.");
    out.Sample("sip_tunnel_media_bytes_total", "direction=\"received\"", counts.mediaBytesReceived);
    out.Sample("sip_tunnel_media_bytes_total", "direction=\"sent\"", counts.mediaBytesSent);
    out.Family("sip_tunnel_media_packets_total", "counter", "Media packets at the relay ports, by direction.");
    out.Sample("sip_tunnel_media_packets_total", "direction=\"received\"", counts.mediaPacketsReceived);
    out.Sample("sip_tunnel_media_packets_total", "direction=\"sent\"", counts.mediaPacketsSent);
    out.Family("sip_tunnel_relay_port_failures_total", "counter", "Calls for which no relay port could be opened.");
    out.Sample("sip_tunnel_relay_port_failures_total", {}, counts.relayPortFailures);
    out.Family("sip_tunnel_descriptor_failures_total", "counter",
               "New users and calls for which no socket descriptor could be had.");
    out.Sample("sip_tunnel_descriptor_failures_total", {}, counts.descriptorFailures);
    out.Family("sip_tunnel_calls_total", "counter",
               "Calls through the relays: started (a relay made), ended (its first BYE).");
    out.Sample("sip_tunnel_calls_total", "event=\"started\"", counts.callsStarted);
    out.Sample("sip_tunnel_calls_total", "event=\"ended\"", counts.callsEnded);
    out.Family("sip_tunnel_calls_ended_total", "counter",
               "Calls whose relay ended (or that were refused one), by the reason in their record.");
    // Only the five listed end reasons are exported, each under the name that CCallRecord gives
    // it.
    for (auto reason :
         {CallEnd::Bye, CallEnd::ByeUnanswered, CallEnd::Silence, CallEnd::ServerStop, CallEnd::RelayRefused})
        out.Sample("sip_tunnel_calls_ended_total", "reason=\"" + std::string(CCallRecord::ReasonName(reason)) + "\"",
                   report.calls.Ended(reason));
    out.Family("sip_tunnel_call_duration_seconds", "histogram",
               "Ended calls' durations from the answer to the end (0: never answered).");
    out.Histogram("sip_tunnel_call_duration_seconds", {}, report.calls.duration, CCallOutcomes::kDurationBounds);
    // Index 0 is from_user and index 1 is to_user, matching loss[i] and jitter[i] in the loops
    // below.
    constexpr const char *kDirections[2] = {"direction=\"from_user\"", "direction=\"to_user\""};
    out.Family("sip_tunnel_call_loss_ratio", "histogram",
               "Ended calls' RTP packet loss (lost / expected) per direction that carried RTP.");
    for (std::size_t i = 0; i < 2; ++i)
        out.Histogram("sip_tunnel_call_loss_ratio", kDirections[i], report.calls.loss[i], CCallOutcomes::kLossBounds);
    out.Family("sip_tunnel_call_jitter_seconds", "histogram",
               "Ended calls' interarrival jitter at their end, per direction that carried RTP.");
    for (std::size_t i = 0; i < 2; ++i)
        out.Histogram("sip_tunnel_call_jitter_seconds", kDirections[i], report.calls.jitter[i],
                      CCallOutcomes::kJitterBounds);
    out.Family("sip_tunnel_call_records_total", "counter",
               "Lines of the call record file: written, or lost to a full queue or a failed write.");
    out.Sample("sip_tunnel_call_records_total", "outcome=\"written\"", report.callRecordsWritten);
    out.Sample("sip_tunnel_call_records_total", "outcome=\"lost\"", report.callRecordsLost);
    out.Family("sip_tunnel_diagnostic_log_failures_total", "counter",
               "Times the diagnostic log could not be opened: at start, or a record lost.");
    out.Sample("sip_tunnel_diagnostic_log_failures_total", {}, counts.diagnosticLogFailures);
    out.Family("sip_tunnel_hep_messages_total", "counter",
               "SIP messages and quality reports offered to the HEP collector (with --hep).");
    out.Sample("sip_tunnel_hep_messages_total", {}, counts.hepMessages);
    out.Family("sip_tunnel_hep_dropped_total", "counter",
               "HEP messages not sent: too long, or refused by the kernel (send buffer full, no route).");
    out.Sample("sip_tunnel_hep_dropped_total", {}, counts.hepDropped);

    // From the report, never from this process: with workers, the process
    // that serves the scrape sends and receives nothing itself.
    out.Family("sip_tunnel_send_method_info", "gauge",
               "How datagrams are handed to the kernel: the engines (workers) sending each way; 1 without workers.");
    for (std::size_t i = 0; i < CEngineReport::kSendMethods; ++i) {
        // Methods that no engine uses are skipped, so the family can carry only the methods in
        // use.
        if (report.sendMethods[i] == 0)
            continue;
        std::string method = "method=\"";
        method.append(CSendQueue::MethodName(static_cast<CSendQueue::Method>(i))).append("\"");
        out.Sample("sip_tunnel_send_method_info", method, report.sendMethods[i]);
    }
    out.Family("sip_tunnel_send_calls_total", "counter", "System calls made to send datagrams (submissions or sends).");
    out.Sample("sip_tunnel_send_calls_total", {}, report.io.sendCalls);
    out.Family("sip_tunnel_datagrams_sent_total", "counter", "Datagrams the kernel accepted to send.");
    out.Sample("sip_tunnel_datagrams_sent_total", {}, report.io.datagramsSent);
    out.Family("sip_tunnel_receive_calls_total", "counter",
               "System calls made to receive datagrams (batched reads and single reads).");
    out.Sample("sip_tunnel_receive_calls_total", {}, report.io.receiveCalls);
    out.Family("sip_tunnel_datagrams_received_total", "counter", "Datagrams read from every socket.");
    out.Sample("sip_tunnel_datagrams_received_total", {}, report.io.datagramsReceived);

    out.Family("sip_tunnel_build_info", "gauge", "The server's version; always 1.");
    // The value is always 1, and the version is carried as a label.
    out.Sample("sip_tunnel_build_info", "version=\"" + std::string(ProductInfo::kVersionText) + "\"", 1);
    // The process families come last and depend only on this process, unlike the send figures
    // above.
    AppendProcess(out);
    return out.Bytes();
}
