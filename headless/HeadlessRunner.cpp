#include "headless/HeadlessRunner.h"

#include "engine/CallRecordFile.h"
#include "engine/DataCrypt.h"
#include "engine/MainObject.h"
#include "engine/OperatorMessageQueue.h"
#include "engine/SocketListenUDP.h"
#include "headless/CallTableWire.h"
#include "headless/EngineReport.h"
#include "headless/MetricsServer.h"
#include "headless/RelayCalls.h"
#include "headless/ReloadRequest.h"
#include "headless/ServiceLog.h"
#include "headless/ServiceNotifier.h"
#include "headless/ServiceReload.h"
#include "headless/StatusPage.h"
#include "headless/WorkerCalls.h"
#include "headless/WorkerReporter.h"
#include "headless/WorkerSupervisor.h"
#include "media/RelayPorts.h"
#include "media/SessionMediaList.h"
#include "net/Dispatcher.h"
#include "net/LocalAddress.h"
#include "net/SignalPipe.h"
#include "records/CallRecordJson.h"
#include "settings/ConfigFile.h"
#include "settings/EngineSetup.h"
#include "settings/OperatorTexts.h"
#include "settings/ProductInfo.h"
#include "settings/RegSettings.h"
#include "settings/ServerSettings.h"
#include "sip/ResolveAddress.h"
#include "state/StateFormat.h"
#include "state/StateReader.h"
#include "state/StateWriter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The live calls as the body of GET /calls: a JSON array, one record a line.
std::string LiveCallsJson(const std::vector<CCallRecord> &records)
{
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        CCallRecordJson::AppendObject(out, records[i]);
    }
    out += "\n]\n";
    return out;
}

using Setting = CServerSettings::Setting;

constexpr const char *kProgram = ProductInfo::kProgram;
constexpr int kRatesPeriodMs = 1000;
constexpr std::string_view kOptionHeadless = "--headless";
constexpr std::string_view kOptionConfig = "--config";
constexpr std::string_view kOptionHelp = "--help";
constexpr std::string_view kOptionVersion = "--version";
constexpr std::string_view kOptionReload = "--reload";
constexpr std::string_view kNegation = "--no-";
constexpr int kHelpColumn = 30;

constexpr const char *kSynopsis = "usage: sip-tunnel-server --headless [--config FILE] [OPTION...]\n"
                                  "       sip-tunnel-server --reload PID\n"
                                  "       sip-tunnel-server --help | --version\n";

struct CommandLine {
    bool help = false;
    bool version = false;
    // --reload: the serving process to reload, waiting for the outcome.
    std::optional<pid_t> reloadPid;
    std::optional<std::string> configPath;
    // Settings given, in order, their texts already checked.
    std::vector<std::pair<const Setting *, std::string>> given;
};

void AppendOptionLine(std::string &text, const std::string &left, std::string_view help)
{
    text += "  " + left;
    text += left.size() + 2 < kHelpColumn ? std::string(kHelpColumn - 2 - left.size(), ' ')
                                          : "\n" + std::string(kHelpColumn, ' ');
    text += std::string(help) + "\n";
}

// Every option and setting with its default, from the one table of settings.
std::string Usage()
{
    std::string text = kSynopsis;
    text += "\n"
            "Runs the tunnelling server without a window. A setting not given as an\n"
            "option comes from the config file when --config is given, otherwise from\n"
            "the console's saved settings (never changed by this mode); unset, it has\n"
            "its default.\n"
            "\n";
    AppendOptionLine(text, std::string(kOptionHeadless), "run without a window");
    AppendOptionLine(text, std::string(kOptionConfig) + " FILE", "read the settings from FILE (INI, names below)");
    const CServerSettings defaults;
    for (const Setting &setting : CServerSettings::Settings()) {
        const bool isSwitch = setting.kind == CServerSettings::Kind::Switch;
        const std::string left = isSwitch ? std::string(setting.option) + ", --no-" + (setting.option + 2)
                                          : std::string(setting.option) + " " + setting.valueName;
        AppendOptionLine(text, left, setting.help);
        const std::string value = defaults.Text(setting);
        AppendOptionLine(text, "",
                         std::string("setting ") + setting.name + ", default " +
                             (value.empty() ? std::string("empty") : value));
    }
    AppendOptionLine(text, std::string(kOptionHelp), "show this text and exit");
    AppendOptionLine(text, std::string(kOptionVersion), "show the version and exit");
    AppendOptionLine(text, std::string(kOptionReload) + " PID",
                     "reload the server PID in place and wait: exit 0 once the new program serves");
    text += "\n"
            "SIGINT and SIGTERM stop the server; SIGHUP reopens the diagnostic log and the call records;\n"
            "SIGUSR1 drains it: no new users or calls, exit 0 once the last call has\n"
            "ended or after the drain timeout. SIGUSR2 reloads it in place.\n"
            "Exit status: 0 after a clean stop, 1 when it cannot start, 2 on bad\n"
            "arguments, 78 on a bad config file or saved setting.\n";
    return text;
}

// Accepts "--name value" and "--name=value". False with error naming the
// option on anything it does not know, a missing value or a bad value.
bool ParseArguments(int argc, char **argv, CommandLine &line, std::string &error)
{
    CServerSettings scratch;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string_view> inlineValue;
        if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            inlineValue = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        const Setting *setting = CServerSettings::FindOption(arg);
        int switchValue = 1;
        if (setting == nullptr && arg.starts_with(kNegation)) {
            const std::string positive = "--" + std::string(arg.substr(kNegation.size()));
            setting = CServerSettings::FindOption(positive);
            if (setting != nullptr && setting->kind != CServerSettings::Kind::Switch)
                setting = nullptr;
            switchValue = 0;
        }
        const bool isSwitch = setting != nullptr && setting->kind == CServerSettings::Kind::Switch;
        const bool takesValue = (setting != nullptr && !isSwitch) || arg == kOptionConfig || arg == kOptionReload;
        const bool known = setting != nullptr || arg == kOptionConfig || arg == kOptionHeadless || arg == kOptionHelp ||
                           arg == "-h" || arg == kOptionVersion || arg == kOptionReload;
        if (!known) {
            error = arg.starts_with("-") ? "unknown option " + std::string(arg)
                                         : "unexpected argument \"" + std::string(arg) + "\"";
            return false;
        }
        if (!takesValue && inlineValue) {
            error = std::string(arg) + " takes no value";
            return false;
        }
        std::string value;
        if (takesValue) {
            if (inlineValue) {
                value = std::string(*inlineValue);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                error = std::string(arg) + " needs a value";
                return false;
            }
        }

        if (arg == kOptionHelp || arg == "-h") {
            line.help = true;
        } else if (arg == kOptionVersion) {
            line.version = true;
        } else if (arg == kOptionReload) {
            pid_t pid = 0;
            const auto [end, failed] = std::from_chars(value.data(), value.data() + value.size(), pid);
            if (failed != std::errc() || end != value.data() + value.size() || pid <= 1) {
                error = std::string(arg) + ": \"" + value.substr(0, 32) + "\" is not a process id";
                return false;
            }
            line.reloadPid = pid;
        } else if (arg == kOptionConfig) {
            if (value.empty()) {
                error = std::string(arg) + " needs a file name";
                return false;
            }
            line.configPath = value;
        } else if (setting != nullptr) {
            if (isSwitch)
                value = std::to_string(switchValue);
            std::string why;
            if (!scratch.Set(*setting, value, why)) {
                error = std::string(arg) + ": " + why;
                return false;
            }
            line.given.emplace_back(setting, value);
        }
    }
    return true;
}

bool IsGiven(const CommandLine &line, const Setting &setting)
{
    for (const auto &[given, value] : line.given)
        if (given == &setting)
            return true;
    return false;
}

// The settings in force: the config file or the store, then the options.
// False with error set when the file or a stored value is unusable.
bool GatherSettings(const CommandLine &line, CServerSettings &settings, std::string &error)
{
    if (line.configPath) {
        if (!CConfigFile::Read(*line.configPath, settings, error))
            return false;
    } else {
        // The console stores any number; here a stored value must make sense
        // unless an option replaces it.
        CServerSettings stored;
        stored.Load();
        for (const Setting &setting : CServerSettings::Settings()) {
            if (!setting.stored || IsGiven(line, setting))
                continue;
            std::string why;
            if (!settings.Set(setting, stored.Text(setting), why)) {
                error = CRegSettings::FileName() + ": " + setting.name + ": " + why;
                return false;
            }
        }
    }
    for (const auto &[setting, value] : line.given) {
        std::string why;
        settings.Set(*setting, value, why);
    }
    return true;
}

// A rates line goes out only when stdout can take it at once: a reader that
// stops reading must not stall the one thread that carries every call. The
// line is shorter than the pipe's atomic size, so a ready pipe takes it whole.
void WriteLineIfRoom(const char *line, int length)
{
    if (length <= 0)
        return;
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0)
        return;
    ssize_t written;
    do {
        written = write(STDOUT_FILENO, line, static_cast<size_t>(length));
    } while (written < 0 && errno == EINTR);
}

// A worker's lines say which worker it is.
std::string g_logPrefix = std::string(kProgram) + ": ";

void Log(LogPriority priority, const std::string &text)
{
    CServiceLog::Write(priority, g_logPrefix + text);
}

// Where a worker stands, from its supervisor: its index among count, its
// socket of the Listen Port and its end of the report line.
struct WorkerPlace {
    int index = 0;
    int count = 1;
    int listenFd = -1;
    int reportFd = -1;
};

// Reads and clears the supervisor's variable. Empty when there is none; false
// when it is there but unusable.
bool ReadWorkerPlace(std::optional<WorkerPlace> &place)
{
    const char *value = std::getenv(CWorkerSupervisor::kWorkerVariable);
    if (value == nullptr)
        return true;
    const std::string text = value;
    unsetenv(CWorkerSupervisor::kWorkerVariable);
    std::array<int, 4> numbers{};
    const char *at = text.data();
    const char *end = text.data() + text.size();
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const auto [next, ec] = std::from_chars(at, end, numbers[i]);
        if (ec != std::errc() || numbers[i] < 0 || (i + 1 < numbers.size() ? next == end || *next != ',' : next != end))
            return false;
        at = next + 1;
    }
    if (numbers[0] >= numbers[1] || fcntl(numbers[2], F_GETFD) < 0 || fcntl(numbers[3], F_GETFD) < 0)
        return false;
    place = WorkerPlace{numbers[0], numbers[1], numbers[2], numbers[3]};
    return true;
}

// A worker's HEP password comes in its environment, never as an option:
// every user may read a process's options (ps), only its owner its
// environment. The worker reads and clears it at once.
constexpr const char *kHepPasswordVariable = "SIP_TUNNEL_SERVER_HEP_PASSWORD";

// The options that give a worker the settings in force: every setting, so
// that nothing is read again from a file that may have changed since; one
// worker each, and neither metrics nor rates, which the supervisor keeps.
std::vector<std::string> WorkerArguments(const CServerSettings &settings)
{
    std::vector<std::string> args = {std::string(kOptionHeadless)};
    for (const Setting &setting : CServerSettings::Settings()) {
        const std::string_view name = setting.name;
        std::string value = settings.Text(setting);
        if (name == CServerSettings::kNameWorkers)
            value = "1";
        else if (name == CServerSettings::kNameMetricsListen)
            value.clear();
        else if (name == CServerSettings::kNameShowRates)
            value = "0";
        if (setting.kind == CServerSettings::Kind::Secret)
            continue;
        if (setting.kind == CServerSettings::Kind::Switch)
            args.push_back(value == "1" ? std::string(setting.option) : "--no-" + std::string(setting.option + 2));
        else
            args.push_back(std::string(setting.option) + "=" + value);
    }
    return args;
}

// The workers the settings ask for: "auto" is one per CPU that this process
// may run on.
int WorkerCount(const CServerSettings &settings)
{
    if (settings.workers != CServerSettings::kWorkersAuto)
        return settings.workers;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
        return 1;
    return std::max(1, std::min(CPU_COUNT(&cpus), CServerSettings::kMaxWorkers));
}

// The bounds the status page shows its figures against.
CStatusPage::Limits PageLimits(const CServerSettings &settings, int workers)
{
    CStatusPage::Limits limits;
    limits.maxUsers = static_cast<uint64_t>(settings.maxUsers);
    limits.maxRelays = static_cast<uint64_t>(settings.maxRelays);
    int min = 0;
    int max = 0;
    if (CRelayPorts::ParseRange(settings.mediaPorts, min, max)) {
        const int firstEven = min + (min % 2);
        limits.mediaPorts = max >= firstEven ? static_cast<uint64_t>((max - firstEven) / 2 + 1) : 0;
    }
    limits.workers = static_cast<uint64_t>(workers);
    return limits;
}

void PrintRates(int64_t outbound, int64_t inbound)
{
    std::array<char, 96> line;
    const int n = std::snprintf(line.data(), line.size(), "outbound %lld B/s, inbound %lld B/s\n",
                                static_cast<long long>(outbound), static_cast<long long>(inbound));
    WriteLineIfRoom(line.data(), n);
}

// A drain: the engine takes no new users or calls, and the loop ends once
// no call has run for two checks in a row (so that the last BYE's answer has
// passed too) or at the drain timeout.
class CDrain {
public:
    static constexpr int kCheckPeriodMs = 1000;
    static constexpr int kQuietChecks = 2;

    CDrain(CMainObject &engine, int timeoutSeconds) : engine_(engine), timeout_(timeoutSeconds) {}

    void Begin()
    {
        if (timer_)
            return;
        deadline_ = std::chrono::steady_clock::now() + timeout_;
        // The deadline on the system's monotonic clock (steady_clock's on
        // Linux), which a reload's next process shares.
        engine_.Drain(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(deadline_.time_since_epoch()).count()));
        Log(LogPriority::Notice, "SIGUSR1: draining: no new users or calls; " + std::to_string(engine_.RunningCalls()) +
                                     " calls running, exit once they have ended or in " +
                                     std::to_string(timeout_.count()) + " s");
        StartChecks();
    }
    // After a reload that handed over a draining engine: the drain goes on
    // to the deadline the previous process set (this one's timeout from now
    // when it set none).
    void Continue()
    {
        if (timer_ || !engine_.IsDraining())
            return;
        const uint64_t deadlineUs = engine_.DrainDeadlineUs();
        deadline_ = deadlineUs != 0 ? std::chrono::steady_clock::time_point(std::chrono::microseconds(deadlineUs))
                                    : std::chrono::steady_clock::now() + timeout_;
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(
            std::max(deadline_ - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
        Log(LogPriority::Notice,
            "reload: still draining: no new users or calls; " + std::to_string(engine_.RunningCalls()) +
                " calls running, exit once they have ended or in " + std::to_string(left.count()) + " s");
        StartChecks();
    }

private:
    void StartChecks()
    {
        timer_ = std::make_unique<QTimer>();
        QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this] { Check(); });
        timer_->start(kCheckPeriodMs);
    }

    void Check()
    {
        const std::size_t running = engine_.RunningCalls();
        quiet_ = running == 0 ? quiet_ + 1 : 0;
        if (quiet_ >= kQuietChecks) {
            Log(LogPriority::Notice, "drained: the last call has ended");
        } else if (std::chrono::steady_clock::now() >= deadline_) {
            Log(LogPriority::Notice, "drain timeout: " + std::to_string(running) + " calls still running");
        } else {
            return;
        }
        timer_->stop();
        QCoreApplication::quit();
    }

    CMainObject &engine_;
    std::chrono::seconds timeout_;
    std::chrono::steady_clock::time_point deadline_;
    int quiet_ = 0;
    std::unique_ptr<QTimer> timer_;
};

// How this run came to be and how a reload starts the next one.
struct Origin {
    std::string program;           // the installed program, resolved at start
    std::vector<std::string> args; // the command line, argv[0] first
    int reloadControl = -1;        // a reload's child: its end of the control pair
};

// A reload's child, before its engine starts: says its settings are good,
// then takes the sockets and the state. False with why set.
bool TakeHandOver(int control, const CServerSettings &settings, std::string &blob, std::vector<int> &fds, int &listenFd,
                  std::string &why)
{
    if (!CServiceReload::Send(control, "SETTINGS")) {
        why = "the running process is gone";
        return false;
    }
    for (;;) {
        std::string text;
        std::vector<int> received;
        if (!CServiceReload::Receive(control, text, received, CServiceReload::kStepTimeoutMs)) {
            why = "the running process handed nothing over";
            return false;
        }
        if (text == "FDS") {
            fds.insert(fds.end(), received.begin(), received.end());
            continue;
        }
        if (!text.starts_with("BLOB ") || received.size() != 1 || text.substr(5) != std::to_string(fds.size())) {
            why = "the hand-over is incomplete (" + std::to_string(fds.size()) + " sockets)";
            return false;
        }
        const int memfd = received.front();
        struct stat info {};
        const bool sized = fstat(memfd, &info) == 0 && info.st_size >= 0;
        blob.resize(sized ? static_cast<std::size_t>(info.st_size) : 0);
        std::size_t done = 0;
        while (sized && done < blob.size()) {
            const ssize_t n = pread(memfd, blob.data() + done, blob.size() - done, static_cast<off_t>(done));
            if (n <= 0 && errno != EINTR)
                break;
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        close(memfd);
        if (!sized || done != blob.size()) {
            why = "the state cannot be read";
            return false;
        }
        break;
    }
    listenFd = CMainObject::ListenDescriptor(blob, fds, why);
    if (listenFd < 0)
        return false;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (getsockname(listenFd, reinterpret_cast<sockaddr *>(&local), &size) != 0 ||
        ntohs(local.sin_port) != settings.listenPort) {
        why = "the Listen Port has changed (" + std::to_string(ntohs(local.sin_port)) + " to " +
              std::to_string(settings.listenPort) + "): restart instead";
        return false;
    }
    return true;
}

// A reload's child: the status page's records of the blob (the engine skips
// them), into history and calls. What does not read is told and left out:
// the page starts afresh then, while the calls and users go on.
void TakePageState(std::string_view blob, std::unique_ptr<CStatusHistory> &history, CRelayCalls *calls)
{
    using Record = StateFormat::Record;
    CStateReader reader;
    if (reader.Open(blob) != CStateReader::Status::Ok)
        return;
    uint16_t type = 0;
    while (reader.Next(type) == CStateReader::Status::Ok) {
        if (type == static_cast<uint16_t>(Record::StatusHistory)) {
            auto read = std::make_unique<CStatusHistory>();
            if (read->ReadState(reader))
                history = std::move(read);
            else
                Log(LogPriority::Warning, "reload: the status page's history does not read; it starts afresh");
        } else if (type == static_cast<uint16_t>(Record::EndedCalls) && calls != nullptr && !calls->ReadState(reader)) {
            Log(LogPriority::Warning, "reload: the status page's ended calls do not read; the list starts afresh");
        }
    }
}

// A reload's child that cannot serve: the running process is told why and
// goes on. Nothing is closed the usual way, since closing a user's socket
// reads what waits on it, and those datagrams are the running process's.
[[noreturn]] void RefuseHandOver(int control, const std::string &why)
{
    CServiceReload::Send(control, "FAIL " + why);
    Log(LogPriority::Error, "reload: " + why);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(CHeadlessRunner::kExitFailure);
}

// The diagnostic log's full path, for the start line and its failures.
std::string DiagnosticLogPath()
{
    std::array<char, 4096> here{};
    const std::string folder = getcwd(here.data(), here.size()) != nullptr ? here.data() : ".";
    return folder + "/" + CDataCrypt::kLogFile;
}

std::string MetricsUrl(const CServerSettings &settings)
{
    return settings.metricsListen.empty() ? std::string() : "http://" + settings.metricsListen + CMetricsServer::kPath;
}

// What changed in the counters between two summaries: calls and drops.
class CSummary {
public:
    explicit CSummary(const CTrafficCounters &start) : last_(start) {}
    std::string Line(uint64_t users, uint64_t relays, const CTrafficCounters &now)
    {
        std::string drops;
        for (std::size_t i = 0; i < CTrafficCounters::kDropReasons; ++i) {
            if (now.dropped[i] == last_.dropped[i])
                continue;
            drops += drops.empty() ? "" : ", ";
            drops += CTrafficCounters::ReasonName(static_cast<DropReason>(i));
            drops += " +" + std::to_string(now.dropped[i] - last_.dropped[i]);
        }
        const std::string line = OperatorTexts::Summary(users, relays, now.callsStarted - last_.callsStarted,
                                                        now.callsEnded - last_.callsEnded, drops);
        last_ = now;
        return line;
    }

private:
    CTrafficCounters last_;
};

// A summary line at info priority every period seconds (none for 0).
std::unique_ptr<QTimer> StartSummaries(int periodSeconds, std::function<CEngineReport()> report)
{
    if (periodSeconds <= 0)
        return nullptr;
    auto timer = std::make_unique<QTimer>();
    auto summary = std::make_shared<CSummary>(report().counters);
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [summary, report = std::move(report)] {
        const CEngineReport now = report();
        Log(LogPriority::Info, summary->Line(now.users, now.relays, now.counters));
    });
    timer->start(std::chrono::seconds(periodSeconds));
    return timer;
}

int RunEngine(const CServerSettings &settings, const std::optional<WorkerPlace> &place, bool listenIpDerived,
              const Origin &origin)
{
    // The engine's messages for the operator are stderr lines with the error
    // priority, through the queue that never blocks the engine.
    if (CServiceLog::ToJournal())
        COperatorMessageQueue::Instance().SetLinePrefix(CServiceLog::Prefix(LogPriority::Error));

    CMainObject engine;
    // A failed start and a log that will not open are told in this mode's
    // words: address, port, the system's reason and what to do.
    engine.SetStartFailureReport([&settings](CMainObject::StartStep step, int error) {
        Log(LogPriority::Error, step == CMainObject::StartStep::ListenSocket
                                    ? OperatorTexts::ListenPortFailed(settings.listenPort, error)
                                    : OperatorTexts::TaskWindowFailed(error));
    });
    const std::string logPath = DiagnosticLogPath();
    engine.SetLogFailureReport([&logPath](const std::string &, int error) {
        Log(LogPriority::Error, OperatorTexts::DiagnosticLogFailed(logPath, error));
    });
    CServiceNotifier notifier(
        [&engine] { return CEngineReport::Of(engine).StatusLine() + (engine.IsDraining() ? ", draining" : ""); });
    CDrain drain(engine, settings.drainTimeout);
    std::unique_ptr<CMetricsServer> metrics;
    std::unique_ptr<CRelayCalls> calls;
    std::unique_ptr<CStatusPage> page;
    // The page's history while no page holds it: from a reload's pause to
    // the blob (and back to the page if the reload fails), and in a reload's
    // child from the blob to its page.
    std::unique_ptr<CStatusHistory> heldHistory;
    // The metrics endpoint and its status page are let go while the state is
    // handed over (the next process listens on the same port) and made
    // again if that fails; the calls' table holds no port and stays.
    const auto listenMetrics = [&metrics, &calls, &page, &heldHistory, &engine, &settings](std::string &error) {
        if (settings.metricsListen.empty())
            return true;
        metrics = std::make_unique<CMetricsServer>([&engine] { return CEngineReport::Of(engine); });
        metrics->SetCalls([&engine] { return LiveCallsJson(engine.mediaList->LiveRecords()); });
        if (!calls)
            calls = std::make_unique<CRelayCalls>(engine);
        page = std::make_unique<CStatusPage>([&engine] { return CEngineReport::Of(engine); }, nullptr, calls.get(),
                                             PageLimits(settings, 1),
                                             [&calls] { calls->Tick(QDateTime::currentMSecsSinceEpoch()); });
        if (heldHistory) {
            page->SetHistory(*heldHistory);
            heldHistory.reset();
        }
        metrics->AddRoutes([&page](QHttpServer &server) { page->Route(server); });
        if (!metrics->Listen(settings.metricsListen, error))
            return false;
        page->Start();
        return true;
    };
    bool handedOver = false;
    CServiceReload reload(
        engine, origin.program, origin.args,
        {[&metrics, &page, &heldHistory] {
             if (page)
                 heldHistory = std::make_unique<CStatusHistory>(page->History());
             metrics.reset();
             page.reset();
             // The calls' table holds no port: it goes on (a worker's to its
             // supervisor) and its ended calls go with the state.
         },
         [&listenMetrics, &settings] {
             std::string error;
             if (!listenMetrics(error))
                 Log(LogPriority::Error, "cannot serve metrics again on " + settings.metricsListen + ": " + error);
         },
         [&handedOver](pid_t child, std::chrono::microseconds took, std::chrono::microseconds unread) {
             const std::string serves = "pid " + std::to_string(child) + " serves now (reload in " +
                                        std::to_string(took.count() / 1000) + " ms, sockets unread for " +
                                        std::to_string(unread.count() / 1000) + " ms)";
             Log(LogPriority::Notice, "reload: " + serves + "; this process leaves");
             CReloadRequest::Tell(true, serves);
             handedOver = true;
             QCoreApplication::quit();
         },
         [&notifier](const std::string &why) {
             Log(LogPriority::Error, "reload failed: " + why + "; this process goes on serving");
             notifier.ReloadFailed(why);
             CReloadRequest::Tell(false, why);
         }});
    // The page's state goes with the engine's in a reload's blob.
    engine.SetOwnerState([&heldHistory, &page, &calls](CStateWriter &writer) {
        const CStatusHistory *history = heldHistory ? heldHistory.get() : page ? &page->History() : nullptr;
        if (history != nullptr) {
            writer.Begin(static_cast<uint16_t>(StateFormat::Record::StatusHistory));
            history->WriteState(writer);
            writer.End();
        }
        if (calls) {
            writer.Begin(static_cast<uint16_t>(StateFormat::Record::EndedCalls));
            calls->WriteState(writer);
            writer.End();
        }
    });
    CSignalPipe signalPipe;
    const bool watching =
        signalPipe.Install(
            [&notifier] {
                notifier.Stopping();
                QCoreApplication::quit();
            },
            // The diagnostic log is opened for every record, so the record after
            // this signal already goes to a file of the log's name; one that
            // would not open is tried again.
            [&engine] {
                engine.ReopenDiagnosticLog();
                Log(LogPriority::Info, "SIGHUP: the diagnostic log is reopened with its next record");
                if (engine.callRecords->IsOn()) {
                    if (const int failed = engine.callRecords->Reopen(); failed != 0)
                        Log(LogPriority::Error, std::string(CServerSettings::kNameCallRecords) + ": " +
                                                    engine.callRecords->Path() + ": " + std::strerror(failed));
                }
            }) &&
        signalPipe.Watch(SIGUSR1, [&drain] { drain.Begin(); }) && signalPipe.Watch(SIGUSR2, [&] {
            if (place) {
                Log(LogPriority::Warning, "SIGUSR2: a worker is not reloaded by itself; signal the supervisor");
                return;
            }
            if (reload.InProgress())
                return;
            notifier.Reloading();
            Log(LogPriority::Notice, "SIGUSR2: reloading: starting " + origin.program);
            reload.Begin();
        });
    if (!watching) {
        Log(LogPriority::Error, "cannot watch for signals");
        return CHeadlessRunner::kExitFailure;
    }
    // A supervisor that stops reading our output must not end the service:
    // a lost running or rates line is harmless, a dead tunnel is not.
    std::signal(SIGPIPE, SIG_IGN);

    // The settings were checked together before; warnings, if any, were told.
    std::vector<std::string> warnings;
    std::string error;
    if (!CEngineSetup::Apply(settings, engine, warnings, error)) {
        Log(LogPriority::Error, error);
        return CHeadlessRunner::kExitUsage;
    }
    if (place) {
        engine.listenSocket->UseSharedSocket(place->listenFd);
        // Its own share of the relay ports: no draw meets another worker's.
        engine.mediaList->Ports().SetShare(place->index, place->count);
    }
    std::string handedBlob;
    std::vector<int> handedFds;
    int handedListen = -1;
    const bool takingOver = origin.reloadControl >= 0;
    if (takingOver) {
        if (!settings.metricsListen.empty())
            CMetricsServer::Prepare();
        std::string why;
        if (!TakeHandOver(origin.reloadControl, settings, handedBlob, handedFds, handedListen, why))
            RefuseHandOver(origin.reloadControl, why);
        engine.listenSocket->UseSharedSocket(handedListen);
    }
    if (engine.Start(settings.listenIp, settings.listenPort, settings.remoteIp, settings.remotePort) == 0) {
        if (takingOver)
            RefuseHandOver(origin.reloadControl, "the engine did not start on the handed Listen Port");
        return CHeadlessRunner::kExitFailure;
    }
    if (takingOver) {
        std::string why;
        if (!engine.ImportState(handedBlob, handedFds, why))
            RefuseHandOver(origin.reloadControl, "the state does not read: " + why);
        // The engine took a copy of the Listen Port.
        close(handedListen);
        if (place)
            calls = std::make_unique<CRelayCalls>(engine, place->index);
        else if (!settings.metricsListen.empty())
            calls = std::make_unique<CRelayCalls>(engine);
        TakePageState(handedBlob, heldHistory, calls.get());
        handedBlob.clear();
        // A drain is the operator's decision: the reload goes on with it.
        drain.Continue();
    }

    {
        std::string why;
        if (!listenMetrics(why)) {
            Log(LogPriority::Error, OperatorTexts::MetricsFailed(settings.metricsListen, why));
            if (takingOver)
                RefuseHandOver(origin.reloadControl, OperatorTexts::MetricsFailed(settings.metricsListen, why));
            engine.Stop();
            return CHeadlessRunner::kExitFailure;
        }
    }

    std::unique_ptr<CWorkerReporter> reporter;
    std::unique_ptr<QTimer> summaries;
    if (place) {
        reporter = std::make_unique<CWorkerReporter>(place->reportFd, [&engine] { return CEngineReport::Of(engine); });
        // The supervisor's status page and its GET /calls show every
        // worker's calls: the page's table, then every live call's record
        // (a reload's successor made its table with the handed state).
        if (!calls)
            calls = std::make_unique<CRelayCalls>(engine, place->index);
        reporter->SendAlso([&calls, snapshot = uint32_t{0}]() mutable {
            calls->Tick(QDateTime::currentMSecsSinceEpoch());
            std::vector<std::string> messages = CallTableWire::EncodeLive(++snapshot, calls->LiveRecords());
            messages.insert(messages.begin(), CallTableWire::Encode(calls->Calls()));
            return messages;
        });
        reporter->OnReload([&reload](pid_t successor, int control) {
            Log(LogPriority::Notice, "reload: handing over to pid " + std::to_string(successor));
            if (!reload.Adopt(successor, control))
                Log(LogPriority::Warning, "reload: one is in progress already");
        });
        reporter->Start();
        if (takingOver) {
            Log(LogPriority::Notice, "reload: took over " + std::to_string(engine.UserCount()) + " users and " +
                                         std::to_string(engine.RelayCount()) + " relays");
            if (!CServiceReload::Send(origin.reloadControl, "SERVING"))
                Log(LogPriority::Warning, "reload: the previous process did not hear that this one serves");
            close(origin.reloadControl);
        }
    } else {
        std::printf("%s\n", ProductInfo::kTextRunning);
        std::fflush(stdout);
        CServerSettings inForce = settings;
        inForce.maxRelays = static_cast<int>(engine.maxRelays);
        Log(LogPriority::Info,
            OperatorTexts::StartLine(inForce, listenIpDerived, 1, CDispatcher::Instance().Sends().Describe(), logPath,
                                     MetricsUrl(settings)));
        if (listenIpDerived)
            Log(LogPriority::Warning,
                OperatorTexts::ListenIpDerived(settings.listenIp, settings.remoteIp, settings.remotePort));
        summaries = StartSummaries(settings.summaryPeriod, [&engine] { return CEngineReport::Of(engine); });
        if (takingOver) {
            Log(LogPriority::Notice, "reload: took over " + std::to_string(engine.UserCount()) + " users and " +
                                         std::to_string(engine.RelayCount()) + " relays");
            // systemd hears of the new main process before the old one ends.
            notifier.ReadyAfterReload();
            if (!CServiceReload::Send(origin.reloadControl, "SERVING"))
                Log(LogPriority::Warning, "reload: the previous process did not hear that this one serves");
            close(origin.reloadControl);
        } else {
            notifier.Ready();
        }
    }
    // After the start line, which names the log's path.
    engine.ProbeDiagnosticLog();
    std::unique_ptr<QTimer> rates;
    if (settings.showRates != 0) {
        rates = std::make_unique<QTimer>();
        QObject::connect(rates.get(), &QTimer::timeout, rates.get(),
                         [&engine, seen = engine.counters.dropped]() mutable {
                             PrintRates(engine.GetOutboundRate(), engine.GetInboundRate());
                             // The drops of the last second, by reason, when there were any.
                             std::string drops;
                             for (std::size_t i = 0; i < CTrafficCounters::kDropReasons; ++i) {
                                 const uint64_t now = engine.counters.dropped[i];
                                 if (now == seen[i])
                                     continue;
                                 drops += drops.empty() ? "dropped " : ", ";
                                 drops += CTrafficCounters::ReasonName(static_cast<DropReason>(i));
                                 drops += " +" + std::to_string(now - seen[i]);
                                 seen[i] = now;
                             }
                             if (!drops.empty()) {
                                 drops += '\n';
                                 WriteLineIfRoom(drops.data(), static_cast<int>(drops.size()));
                             }
                         });
        rates->start(kRatesPeriodMs);
    }

    QCoreApplication::exec();
    if (handedOver) {
        // Every socket is the next process's now: closing a user's socket
        // would read what waits on it, so nothing is closed the usual way.
        // Records of calls that ended here are written; live ones go on
        // in the next process.
        engine.callRecords->Flush();
        CDispatcher::Instance().Sends().Flush();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(CHeadlessRunner::kExitOk);
    }
    rates.reset();
    summaries.reset();
    reporter.reset();
    metrics.reset();
    page.reset();
    calls.reset();
    const std::size_t users = engine.UserCount();
    const std::size_t relays = engine.RelayCount();
    engine.Stop();
    // A clean stop ends every live call with its record.
    engine.EndAllCalls();
    if (!place)
        Log(LogPriority::Notice, OperatorTexts::Stopped(users, relays));
    else
        Log(LogPriority::Notice, "stopped");
    return CHeadlessRunner::kExitOk;
}

// The address users are given (into SDP, and the relays' own): ListenIP as
// set, which must resolve when it is a name, or, when it is empty, this
// host's address towards the SIP server as the kernel's routes pick it.
// False after telling the operator why not.
bool FindListenIp(CServerSettings &settings, uint32_t remoteAddress, bool &derived)
{
    if (!settings.listenIp.empty()) {
        if (ResolveAddress(settings.listenIp) != 0)
            return true;
        Log(LogPriority::Error, OperatorTexts::ListenIpUnresolvable(settings.listenIp));
        return false;
    }
    uint32_t own = 0;
    int error = 0;
    if (!CLocalAddress::Towards(remoteAddress, settings.remotePort, own, error)) {
        Log(LogPriority::Error, OperatorTexts::ListenIpNotDerived(settings.remoteIp, settings.remotePort, error));
        return false;
    }
    std::array<char, INET_ADDRSTRLEN> text{};
    inet_ntop(AF_INET, &own, text.data(), text.size());
    settings.listenIp = text.data();
    derived = true;
    return true;
}

// The send methods the workers reported, for the start line: the
// supervisor sends nothing itself, and asking its own dispatcher would open
// a ring it never uses.
std::string WorkersSendMethods(const CEngineReport &sum)
{
    std::string methods;
    for (std::size_t i = 0; i < CEngineReport::kSendMethods; ++i) {
        if (sum.sendMethods[i] == 0)
            continue;
        if (!methods.empty())
            methods += ", ";
        methods += CSendQueue::MethodName(static_cast<CSendQueue::Method>(i));
        methods += " (" + std::to_string(sum.sendMethods[i]) + " workers)";
    }
    return methods.empty() ? std::string("unknown") : methods;
}

// The supervisor of count workers: the service's face (signals, systemd,
// metrics, the running and rates lines) over the workers' summed reports.
int RunSupervisor(const CServerSettings &settings, int count, bool listenIpDerived, const std::string &program)
{
    // Each worker draws relay ports from its own share of the range: a share
    // without a port would fail every call of that worker's users.
    int min = 0;
    int max = 0;
    if (CRelayPorts::ParseRange(settings.mediaPorts, min, max)) {
        for (int i = 0; i < count; ++i) {
            if (CRelayPorts::ShareSize(min, max, i, count) == 0) {
                Log(LogPriority::Error, "media ports " + settings.mediaPorts + " leave worker " + std::to_string(i) +
                                            " of " + std::to_string(count) +
                                            " without a port: each worker draws from its own share of the even "
                                            "ports; widen the range or run fewer workers");
                return CHeadlessRunner::kExitUsage;
            }
        }
    }
    if (!settings.hepPassword.empty())
        setenv(kHepPasswordVariable, settings.hepPassword.c_str(), 1);
    CWorkerSupervisor workers(WorkerArguments(settings), count);
    CServiceNotifier notifier([&workers] { return workers.StatusLine() + (workers.IsDraining() ? ", draining" : ""); });
    // The supervisor stays the main process through a reload.
    workers.OnReloaded([&notifier, count](bool ok, const std::string &why) {
        if (ok)
            notifier.ReadyAfterReload();
        else
            notifier.ReloadFailed(why);
        CReloadRequest::Tell(ok, ok ? std::to_string(count) + " workers serve the new program" : why);
    });
    int status = CHeadlessRunner::kExitOk;
    // What lived when the stop was asked, for the last line.
    std::optional<CEngineReport> live;
    CSignalPipe signalPipe;
    const bool watching =
        signalPipe.Install(
            [&notifier, &workers, &live] {
                if (!live)
                    live = workers.Sum();
                notifier.Stopping();
                workers.Stop();
            },
            [&workers] {
                workers.Forward(SIGHUP);
                Log(LogPriority::Info, "SIGHUP: passed on to the workers");
            }) &&
        signalPipe.Watch(SIGUSR1,
                         [&workers] {
                             Log(LogPriority::Notice, "SIGUSR1: the workers drain");
                             workers.Drain();
                         }) &&
        signalPipe.Watch(SIGUSR2, [&notifier, &workers, &program] {
            if (workers.IsReloading())
                return;
            notifier.Reloading();
            Log(LogPriority::Notice, "SIGUSR2: reloading the workers one at a time: starting " + program);
            std::string why;
            if (!workers.Reload(program, why)) {
                Log(LogPriority::Error, "reload failed: " + why);
                notifier.ReloadFailed(why);
                CReloadRequest::Tell(false, why);
            }
        });
    if (!watching) {
        Log(LogPriority::Error, "cannot watch for signals");
        return CHeadlessRunner::kExitFailure;
    }
    std::signal(SIGPIPE, SIG_IGN);

    // The metrics port is had before any worker starts, so that a refusal
    // leaves nothing to stop.
    std::unique_ptr<CMetricsServer> metrics;
    CWorkerCalls calls(count);
    std::unique_ptr<CStatusPage> page;
    if (!settings.metricsListen.empty()) {
        metrics = std::make_unique<CMetricsServer>([&workers] { return workers.Sum(); },
                                                   [&workers] { return workers.Figures(); });
        page = std::make_unique<CStatusPage>([&workers] { return workers.Sum(); },
                                             [&workers] { return workers.Figures(); }, &calls,
                                             PageLimits(settings, count));
        workers.OnMessage([&calls](int index, std::string_view message) { calls.Take(index, message); });
        metrics->SetCalls([&calls] { return calls.LiveCallsJson(); });
        metrics->AddRoutes([&page](QHttpServer &server) { page->Route(server); });
        std::string error;
        if (!metrics->Listen(settings.metricsListen, error)) {
            Log(LogPriority::Error, OperatorTexts::MetricsFailed(settings.metricsListen, error));
            return CHeadlessRunner::kExitFailure;
        }
        page->Start();
    }

    std::unique_ptr<QTimer> rates;
    std::unique_ptr<QTimer> summaries;
    workers.OnServing([&] {
        std::printf("%s\n", ProductInfo::kTextRunning);
        std::fflush(stdout);
        Log(LogPriority::Info,
            OperatorTexts::StartLine(settings, listenIpDerived, count, WorkersSendMethods(workers.Sum()),
                                     DiagnosticLogPath(), MetricsUrl(settings)));
        if (listenIpDerived)
            Log(LogPriority::Warning,
                OperatorTexts::ListenIpDerived(settings.listenIp, settings.remoteIp, settings.remotePort));
        summaries = StartSummaries(settings.summaryPeriod, [&workers] { return workers.Sum(); });
        notifier.Ready();
        if (settings.showRates != 0) {
            rates = std::make_unique<QTimer>();
            QObject::connect(rates.get(), &QTimer::timeout, rates.get(), [&workers] {
                const CEngineReport sum = workers.Sum();
                PrintRates(sum.outboundRate, sum.inboundRate);
            });
            rates->start(kRatesPeriodMs);
        }
    });
    workers.OnFinished([&status](bool failed) {
        status = failed ? CHeadlessRunner::kExitFailure : CHeadlessRunner::kExitOk;
        QCoreApplication::quit();
    });
    std::string error;
    if (!workers.Start(settings.listenPort, error)) {
        Log(LogPriority::Error, error);
        return CHeadlessRunner::kExitFailure;
    }

    QCoreApplication::exec();
    rates.reset();
    summaries.reset();
    metrics.reset();
    page.reset();
    if (!live)
        live = workers.Sum();
    Log(LogPriority::Notice, OperatorTexts::Stopped(live->users, live->relays));
    return status;
}

// --reload PID: the outcome on stdout (served) or stderr (failed, unknown),
// and as the exit status, which is what systemctl reload reports.
int AskReload(pid_t pid)
{
    std::string text;
    switch (CReloadRequest::Ask(pid, CReloadRequest::kWait, text)) {
    case CReloadRequest::Outcome::Served:
        std::printf("reloaded: %s\n", text.c_str());
        return CHeadlessRunner::kExitOk;
    case CReloadRequest::Outcome::Failed:
        Log(LogPriority::Error, "reload failed: " + text + "; the running process goes on serving");
        return CHeadlessRunner::kExitFailure;
    case CReloadRequest::Outcome::Unknown:
        break;
    }
    Log(LogPriority::Error, "reload: " + text);
    return CHeadlessRunner::kExitFailure;
}

} // namespace

bool CHeadlessRunner::Wants(int argc, char **argv)
{
    // Any option of this mode, in either form ("--name value", "--name=value"),
    // asks for it; anything else is left to the dialog (and to Qt's options).
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h")
            return true;
        arg = arg.substr(0, arg.find('='));
        if (arg == kOptionHeadless || arg == kOptionConfig || arg == kOptionHelp || arg == kOptionVersion ||
            arg == kOptionReload)
            return true;
        if (CServerSettings::FindOption(arg) != nullptr)
            return true;
        if (arg.starts_with(kNegation)) {
            const Setting *setting = CServerSettings::FindOption("--" + std::string(arg.substr(kNegation.size())));
            if (setting != nullptr && setting->kind == CServerSettings::Kind::Switch)
                return true;
        }
    }
    return false;
}

int CHeadlessRunner::Run(int argc, char **argv)
{
    CommandLine line;
    std::string error;
    if (!ParseArguments(argc, argv, line, error)) {
        Log(LogPriority::Error, error);
        CServiceLog::Write(LogPriority::Error, std::string(kSynopsis) + "Try 'sip-tunnel-server --help'.");
        return kExitUsage;
    }
    if (line.help) {
        const std::string usage = Usage();
        std::fputs(usage.c_str(), stdout);
        return kExitOk;
    }
    if (line.version) {
        std::printf("%s %s\n", kProgram, ProductInfo::kVersionText);
        return kExitOk;
    }
    if (line.reloadPid)
        return AskReload(*line.reloadPid);

    // The path is resolved now: after an upgrade, the running image's own
    // link names a deleted file, and a reload must start the installed one.
    Origin origin;
    origin.program = CServiceReload::InstalledProgram();
    origin.args.assign(argv, argv + argc);
    origin.reloadControl = CServiceReload::ControlFromEnvironment();

    // A worker started by its supervisor.
    std::optional<WorkerPlace> place;
    if (!ReadWorkerPlace(place)) {
        Log(LogPriority::Error, std::string(CWorkerSupervisor::kWorkerVariable) + " is not INDEX,COUNT,FD,FD");
        return kExitUsage;
    }
    if (place) {
        g_logPrefix = std::string(kProgram) + ": worker " + std::to_string(place->index) + ": ";
        // Started through /proc/self/exe, it would be "exe" to ps and pgrep;
        // the name holds 15 bytes, as the supervisor's does.
        prctl(PR_SET_NAME, kProgram);
    }

    std::unique_ptr<QCoreApplication> ownApp;
    if (QCoreApplication::instance() == nullptr)
        ownApp = std::make_unique<QCoreApplication>(argc, argv);
    CServerSettings settings;
    if (!GatherSettings(line, settings, error)) {
        Log(LogPriority::Error, error);
        return kExitConfig;
    }
    // The console lets an empty or unknown SIP server start (and drops what
    // is meant for it); a service must say so instead of looking healthy.
    if (settings.remoteIp.empty()) {
        Log(LogPriority::Error, "no remote SIP server: give --remote-ip or set RemoteIP");
        return kExitFailure;
    }
    const uint32_t remoteAddress = ResolveAddress(settings.remoteIp);
    if (remoteAddress == 0) {
        Log(LogPriority::Error, "cannot resolve the remote SIP server \"" + settings.remoteIp + "\"");
        return kExitFailure;
    }
    // A worker is handed the supervisor's settings, checked and complete; its
    // HEP key comes in its environment.
    if (place) {
        if (const char *password = std::getenv(kHepPasswordVariable); password != nullptr) {
            std::string why;
            if (!settings.Set(*CServerSettings::FindName(CServerSettings::kNameHepPassword), password, why)) {
                Log(LogPriority::Error, std::string(kHepPasswordVariable) + " " + why);
                return kExitUsage;
            }
            unsetenv(kHepPasswordVariable);
        }
        return RunEngine(settings, place, false, origin);
    }

    bool listenIpDerived = false;
    if (!FindListenIp(settings, remoteAddress, listenIpDerived))
        return kExitFailure;
    std::vector<std::string> warnings;
    if (!CEngineSetup::CheckTogether(settings, warnings, error)) {
        // The operator's mistake is where the values came from: the command
        // line, or else the file (or the store) that gave them.
        const bool given = IsGiven(line, *CServerSettings::FindName(CServerSettings::kNameMediaPorts)) ||
                           IsGiven(line, *CServerSettings::FindName(CServerSettings::kNameListenPort)) ||
                           IsGiven(line, *CServerSettings::FindName(CServerSettings::kNameMetricsListen));
        if (given) {
            Log(LogPriority::Error, error);
            return kExitUsage;
        }
        Log(LogPriority::Error, (line.configPath ? *line.configPath : CRegSettings::FileName()) + ": " + error);
        return kExitConfig;
    }
    for (const std::string &warning : warnings)
        Log(LogPriority::Warning, warning);
    const int count = WorkerCount(settings);
    if (origin.reloadControl >= 0 && count > 1)
        RefuseHandOver(origin.reloadControl, "the settings ask for workers now: restart instead");
    return count > 1 ? RunSupervisor(settings, count, listenIpDerived, origin.program)
                     : RunEngine(settings, std::nullopt, listenIpDerived, origin);
}
