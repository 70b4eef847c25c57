#include "headless/HeadlessRunner.h"

#include "engine/MainObject.h"
#include "net/SignalPipe.h"
#include "settings/ProductInfo.h"
#include "settings/ServerSettings.h"

#include <QCoreApplication>
#include <QTimer>

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr const char *kProgram = ProductInfo::kProgram;
constexpr int kExitOk = 0;
constexpr int kExitStartFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kRatesPeriodMs = 1000;

constexpr const char *kUsage = "usage: sip-tunnel-server --headless [--listen-ip TEXT] [--listen-port N]\n"
                               "                         [--remote-ip TEXT] [--remote-port N]\n"
                               "                         [--diagnostic | --no-diagnostic] [--show-rates]\n"
                               "                         [--media-ports MIN-MAX]\n"
                               "       sip-tunnel-server --help | --version\n"
                               "\n"
                               "Runs the tunnelling server without a window. Values not given are taken\n"
                               "from the saved settings (which this mode never changes).\n"
                               "\n"
                               "  --headless          run without a window\n"
                               "  --listen-ip TEXT    the server's own address, written into SDP for users\n"
                               "  --listen-port N     UDP port for the tunnel users (every interface)\n"
                               "  --remote-ip TEXT    the SIP server's address or host name\n"
                               "  --remote-port N     the SIP server's UDP port\n"
                               "  --diagnostic        append every SIP message to TunnelServerLog.txt\n"
                               "  --no-diagnostic     do not log SIP messages\n"
                               "  --show-rates        print the media bytes per second once a second\n"
                               "  --media-ports MIN-MAX  UDP ports for call audio (even ones are used;\n"
                               "                      default 1024-65532)\n"
                               "  --help              show this text and exit\n"
                               "  --version           show the version and exit\n"
                               "\n"
                               "Stops cleanly on SIGINT or SIGTERM.\n";

struct HeadlessOptions {
    bool help = false;
    bool version = false;
    bool showRates = false;
    std::optional<std::string> listenIp;
    std::optional<std::string> remoteIp;
    std::optional<int> listenPort;
    std::optional<int> remotePort;
    std::optional<int> diagnostic;
    std::optional<std::string> mediaPorts; // checked by the engine
};

// Any decimal int, as the console's port fields take it: the engine binds the
// low 16 bits of the Listen Port and hands the remote port on unchanged.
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

std::optional<int> ParsePort(std::string_view text)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Accepts "--name value" and "--name=value". False on anything it does not
// know, a missing value or a port that is not a decimal int.
bool ParseArguments(int argc, char **argv, HeadlessOptions &options)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string_view> inlineValue;
        if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            inlineValue = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        const bool takesValue = arg == "--listen-ip" || arg == "--listen-port" || arg == "--remote-ip" ||
                                arg == "--remote-port" || arg == "--media-ports";
        if (!takesValue && inlineValue)
            return false;
        std::string_view value;
        if (takesValue) {
            if (inlineValue) {
                value = *inlineValue;
            } else {
                if (i + 1 >= argc)
                    return false;
                value = argv[++i];
            }
        }

        if (arg == "--headless") {
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--show-rates") {
            options.showRates = true;
        } else if (arg == "--diagnostic") {
            options.diagnostic = 1;
        } else if (arg == "--no-diagnostic") {
            options.diagnostic = 0;
        } else if (arg == "--listen-ip") {
            options.listenIp = std::string(value);
        } else if (arg == "--remote-ip") {
            options.remoteIp = std::string(value);
        } else if (arg == "--media-ports") {
            options.mediaPorts = std::string(value);
        } else if (arg == "--listen-port" || arg == "--remote-port") {
            const std::optional<int> port = ParsePort(value);
            if (!port)
                return false;
            (arg == "--listen-port" ? options.listenPort : options.remotePort) = port;
        } else {
            return false;
        }
    }
    return true;
}

// Unset values come from the settings store, with its defaults.
void FillFromSettings(HeadlessOptions &options)
{
    CServerSettings stored;
    stored.Load();
    if (!options.listenIp)
        options.listenIp = stored.listenIp;
    if (!options.listenPort)
        options.listenPort = stored.listenPort;
    if (!options.remoteIp)
        options.remoteIp = stored.remoteIp;
    if (!options.remotePort)
        options.remotePort = stored.remotePort;
    if (!options.diagnostic)
        options.diagnostic = stored.diagnostic;
    if (!options.mediaPorts)
        options.mediaPorts = stored.mediaPorts;
}

int RunEngine(const HeadlessOptions &options)
{
    CSignalPipe stopSignals;
    if (!stopSignals.Install([] { QCoreApplication::quit(); })) {
        std::fprintf(stderr, "%s: cannot watch for stop signals\n", kProgram);
        return kExitStartFailed;
    }
    // A supervisor that stops reading our output must not end the service:
    // a lost running or rates line is harmless, a dead tunnel is not.
    std::signal(SIGPIPE, SIG_IGN);

    CMainObject engine;
    // A bad range, from the command line or the settings, is the operator's
    // to mend: the engine has said why.
    if (engine.SetMediaPorts(*options.mediaPorts) == 0)
        return kExitUsage;
    engine.SetDiagnostic(*options.diagnostic);
    if (engine.Start(*options.listenIp, *options.listenPort, *options.remoteIp, *options.remotePort) == 0)
        return kExitStartFailed;
    std::printf("%s\n", ProductInfo::kTextRunning);
    std::fflush(stdout);

    std::unique_ptr<QTimer> rates;
    if (options.showRates) {
        rates = std::make_unique<QTimer>();
        QObject::connect(rates.get(), &QTimer::timeout, rates.get(), [&engine] {
            std::array<char, 96> line;
            const int n = std::snprintf(line.data(), line.size(), "outbound %d B/s, inbound %d B/s\n",
                                        engine.GetOutboundRate(), engine.GetInboundRate());
            WriteLineIfRoom(line.data(), n);
        });
        rates->start(kRatesPeriodMs);
    }

    QCoreApplication::exec();
    rates.reset();
    engine.Stop();
    return kExitOk;
}

} // namespace

bool CHeadlessRunner::Wants(int argc, char **argv)
{
    // Any option of this mode, in either form ("--name value", "--name=value"),
    // asks for it; anything else is left to the dialog (and to Qt's options).
    static constexpr std::string_view kOwnOptions[] = {
        "--headless",    "--help",       "--version",       "--listen-ip",  "--listen-port", "--remote-ip",
        "--remote-port", "--diagnostic", "--no-diagnostic", "--show-rates", "--media-ports"};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h")
            return true;
        arg = arg.substr(0, arg.find('='));
        for (std::string_view option : kOwnOptions)
            if (arg == option)
                return true;
    }
    return false;
}

int CHeadlessRunner::Run(int argc, char **argv)
{
    HeadlessOptions options;
    if (!ParseArguments(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (options.version) {
        std::printf("%s %s\n", kProgram, ProductInfo::kVersion);
        return kExitOk;
    }

    std::unique_ptr<QCoreApplication> ownApp;
    if (QCoreApplication::instance() == nullptr)
        ownApp = std::make_unique<QCoreApplication>(argc, argv);
    FillFromSettings(options);
    return RunEngine(options);
}
