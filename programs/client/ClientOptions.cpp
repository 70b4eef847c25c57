// Command line of sip-tunnel-client:
//   --server HOST:PORT  [--local-ip IP]  [--local-port N]  [--help]  [--version]
// Options take their value as the next word or after '='.
#include "programs/client/ClientOptions.h"

#include <charconv>
#include <string_view>

namespace {

// Parses all of text as a decimal port from lowest to 65535 and stores it only on success, leaving
// port as it was otherwise. Empty text, a sign, trailing characters ("5060x") or a value too big
// for int all fail. lowest is 1 for the server and 0 for the local port, where 0 lets the system
// choose.
bool ReadPort(std::string_view text, int lowest, int &port)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < lowest || value > 65535)
        return false;
    port = value;
    return true;
}

} // namespace

std::string CClientOptions::Usage()
{
    return "usage: sip-tunnel-client --server HOST:PORT [--local-ip IP] [--local-port N]\n"
           "\n"
           "Carries the SIP and RTP of local phones through a SIP tunnelling server.\n"
           "Phones send plain SIP to IP:N (default 127.0.0.1:5070); every message goes\n"
           "enveloped to the tunnel server's Listen Port at HOST:PORT, and what comes\n"
           "back goes plain to the phone that last sent SIP. Each call's audio runs\n"
           "through a local media port of its own.\n"
           "\n"
           "  --server HOST:PORT  the tunnel server's address and Listen Port (required)\n"
           "  --local-ip IP       phone-side address, also written into the SDP\n"
           "                      the phone and the server see (default 127.0.0.1)\n"
           "  --local-port N      phone-side SIP port; 0 lets the system choose (default 5070)\n"
           "  --help              this text\n"
           "  --version           the version\n"
           "\n"
           "Stops on SIGINT or SIGTERM.\n";
}

bool CClientOptions::Parse(int argc, char **argv, std::string &error)
{
    // Options may repeat, and each later value replaces the earlier one.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // --help and --version end parsing at once, so later words go unchecked and --server is
        // not required.
        if (arg == "--help" || arg == "-h") {
            help = true;
            return true;
        }
        if (arg == "--version") {
            version = true;
            return true;
        }
        std::string_view value;
        const auto eq = arg.find('=');
        if (arg.starts_with("--") && eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        } else if (arg == "--server" || arg == "--local-ip" || arg == "--local-port") {
            if (i + 1 >= argc) {
                error = std::string(arg) + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (arg == "--server") {
            const auto colon = value.rfind(':');
            if (colon == std::string_view::npos || colon == 0 || !ReadPort(value.substr(colon + 1), 1, serverPort)) {
                error = "--server wants HOST:PORT";
                return false;
            }
            serverHost = std::string(value.substr(0, colon));
        } else if (arg == "--local-ip") {
            // Not checked here; Start refuses it later unless it is a dotted quad.
            localIp = std::string(value);
        } else if (arg == "--local-port") {
            if (!ReadPort(value, 0, localPort)) {
                error = "--local-port wants a port from 0 to 65535";
                return false;
            }
        } else {
            error = "unknown option " + std::string(arg);
            return false;
        }
    }
    if (serverHost.empty()) {
        error = "--server HOST:PORT is required";
        return false;
    }
    return true;
}
