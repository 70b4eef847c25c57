// sip-tunnel-client: carries local phones' SIP and RTP through a tunnel server.
#include "net/ProcessLimits.h"
#include "net/SignalPipe.h"
#include "programs/client/ClientOptions.h"
#include "programs/client/TunnelClient.h"
#include "settings/ProductInfo.h"
#include "sip/ResolveAddress.h"

#include <QCoreApplication>

#include <cinttypes>
#include <cstdio>

int main(int argc, char **argv)
{
    CClientOptions options;
    std::string error;
    // A usage error exits with 2 and the usage text; failures after parsing exit with 1.
    if (!options.Parse(argc, argv, error)) {
        std::fprintf(stderr, "sip-tunnel-client: %s\n%s", error.c_str(), CClientOptions::Usage().c_str());
        return 2;
    }
    // Parse returns true on --help or --version before it checks for --server, so these work with
    // no other options.
    if (options.help) {
        std::fputs(CClientOptions::Usage().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("sip-tunnel-client %s\n", ProductInfo::kVersion);
        return 0;
    }
    // One media port per call: allow as many descriptors as the system lets us.
    CProcessLimits::RaiseOpenFileLimit();

    // Created before the client and the signal pipe, so that their timer and socket notifiers have
    // an event loop to run on.
    QCoreApplication app(argc, argv);
    const uint32_t serverIp = ResolveAddress(options.serverHost);
    if (serverIp == 0) {
        std::fprintf(stderr, "sip-tunnel-client: cannot resolve %s\n", options.serverHost.c_str());
        return 1;
    }
    CTunnelClient client;
    // Start fails on a local IP that is not a dotted quad or on a socket that will not open. The
    // message shows the port that was asked for.
    if (!client.Start(serverIp, options.serverPort, options.localIp, options.localPort)) {
        std::fprintf(stderr, "sip-tunnel-client: cannot listen on %s:%d\n", options.localIp.c_str(), options.localPort);
        return 1;
    }
    CSignalPipe stopSignals;
    if (!stopSignals.Install([] { QCoreApplication::quit(); })) {
        std::fprintf(stderr, "sip-tunnel-client: cannot watch for stop signals\n");
        return 1;
    }
    // LocalPort reports the bound port, so a --local-port of 0 prints the port the system chose.
    std::printf("sip-tunnel-client: phones on %s:%d, tunnel server %s:%d\n", options.localIp.c_str(),
                client.LocalPort(), options.serverHost.c_str(), options.serverPort);
    std::fflush(stdout);

    // Runs until a stop signal makes the lambda quit the loop; exec's status becomes the exit
    // status.
    const int status = app.exec();
    const MediaCounters &media = client.Counters();
    std::printf("sip-tunnel-client: stopped; media to server %" PRIu64 " packets %" PRIu64 " bytes, to phone %" PRIu64
                " packets %" PRIu64 " bytes\n",
                media.packetsToServer, media.bytesToServer, media.packetsToPhone, media.bytesToPhone);
    client.Stop();
    return status;
}
