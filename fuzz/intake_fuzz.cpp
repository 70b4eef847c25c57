// Arbitrary datagrams into the intake of a running engine. The first byte
// picks the road: even hands the rest over as received (plain SIP or a raw
// envelope), odd wraps it first so that it opens and reaches the router.
#include "engine/DataCrypt.h"
#include "engine/MainObject.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kSweepEvery = 512; // inputs between route and relay sweeps

// A bound socket on 127.0.0.1 that nobody reads: stands in for the SIP
// server and for the user, so sends have a real destination.
int SinkPort()
{
    static int port = [] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local);
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
        return static_cast<int>(ntohs(local.sin_port));
    }();
    return port;
}

CMainObject &Engine()
{
    static int argc = 1;
    static char name[] = "intake_fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static CMainObject *engine = [] {
        auto *created = new CMainObject;
        // Port 0: the system picks a free Listen Port.
        created->Start("127.0.0.1", 0, "127.0.0.1", SinkPort());
        return created;
    }();
    return *engine;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CMainObject &engine = Engine();
    if (size == 0 || !engine.crypt)
        return 0;
    const bool wrap = (data[0] & 1) != 0;
    const char *body = reinterpret_cast<const char *>(data + 1);
    const size_t bodySize = size - 1;

    // The intake's contract: at most 63999 bytes, then a NUL not counted.
    std::vector<char> datagram;
    if (wrap) {
        if (bodySize > static_cast<size_t>(CDataCrypt::kMaxText))
            return 0;
        datagram.resize(CDataCrypt::kWorkArea + 1, '\0');
        int length = 0;
        engine.crypt->EncryptData(body, static_cast<int>(bodySize), datagram.data(), length);
        datagram.resize(static_cast<size_t>(length) + 1, '\0');
    } else {
        if (bodySize > static_cast<size_t>(CDataCrypt::kMaxDatagram))
            return 0;
        datagram.assign(body, body + bodySize);
        datagram.push_back('\0');
    }
    engine.diagnostic = 0;
    engine.crypt->ReceiveData(datagram.data(), static_cast<int>(datagram.size() - 1), htonl(INADDR_LOOPBACK),
                              SinkPort());

    // Keep sockets bounded: routes and relays go after two sweeps. A second
    // ticks too, for the relays of calls that a BYE ended.
    static int count = 0;
    if (++count % kSweepEvery == 0) {
        engine.OnTimer(CMainObject::kTimerRates);
        for (int pass = 0; pass < 2; ++pass) {
            engine.OnTimer(CMainObject::kTimerUserRoutes);
            engine.OnTimer(CMainObject::kTimerIdleMedia);
        }
        QCoreApplication::processEvents();
    }
    return 0;
}
