// Bursts of arbitrary datagrams through the real sockets of a running engine:
// all of a burst is queued in the kernel before the loop runs, so the Listen
// Port reads them in batches (a short or oversized one ends a wakeup and
// leaves the rest for the next) and a user's socket one per readiness, while
// the wakeups' sends leave through the send queue. Each input is a list of
// records:
//
//   offset 0  1 byte   bit 0: wrap the bytes in the SIP envelope first
//                      bit 1: send to the user's socket, not the Listen Port
//   offset 1  2 bytes  length n, little-endian (cut to what the input holds)
//   offset 3  n bytes  the datagram
//
// Checks that every datagram is accounted for exactly once, as the
// one-at-a-time reads did: handed to the router (from a user or from the
// server) or dropped under a reason the intake counts. A user's socket drops
// empty and 8000-byte-or-longer datagrams uncounted, as it always has.
#include "engine/DataCrypt.h"
#include "engine/MainObject.h"
#include "engine/SocketListenUDP.h"
#include "fuzz/LoopbackEndpoint.h"
#include "routing/ProcessSIP.h"
#include "routing/SocketUserNameUDP.h"
#include "routing/UserNameRouteList.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kMaxRecords = 48;
constexpr size_t kMaxBurstBytes = 96 * 1024; // stays well inside the sockets' buffers
constexpr int kMaxLoopTurns = 2000;
constexpr int kSweepEvery = 256; // inputs between route and relay sweeps
constexpr const char *kUser = "batchfuzz";

void Check(bool ok)
{
    if (!ok)
        abort();
}

struct World {
    World()
    {
        engine = std::make_unique<CMainObject>();
        Check(engine->Start("127.0.0.1", 0, "127.0.0.1", server.port) == 1);
    }

    std::string Wrap(const char *text, size_t length) const
    {
        std::string out(CDataCrypt::kWorkArea, '\0');
        int wrapped = 0;
        engine->crypt->EncryptData(text, static_cast<int>(length), out.data(), wrapped);
        out.resize(static_cast<size_t>(wrapped));
        return out;
    }

    // The port of the user's socket, made by a REGISTER through the tunnel.
    int UserSocketPort()
    {
        CSocketUserNameUDP *socket = engine->router->userRoutes->GetUserSocket(kUser);
        if (socket == nullptr) {
            const std::string reg = std::string("REGISTER sip:x SIP/2.0\r\nFrom: <sip:") + kUser +
                                    "@h>\r\nTo: <sip:" + kUser + "@h>\r\nCall-ID: r\r\nContent-Length: 0\r\n\r\n";
            const std::string envelope = Wrap(reg.data(), reg.size());
            std::string datagram = envelope + '\0';
            engine->crypt->ReceiveData(datagram.data(), static_cast<int>(envelope.size()), htonl(INADDR_LOOPBACK),
                                       sender.port);
            socket = engine->router->userRoutes->GetUserSocket(kUser);
        }
        Check(socket != nullptr && socket->IsOpen());
        return socket->LocalPort();
    }

    // Every outcome of a datagram that the engine counts.
    uint64_t Accounted() const
    {
        const CTrafficCounters &c = engine->counters;
        return c.sipFromUser + c.sipFromServer + c.Dropped(DropReason::TooShort) + c.Dropped(DropReason::Oversized) +
               c.Dropped(DropReason::BadEnvelope) + c.Dropped(DropReason::UntrustedPlainSip);
    }

    std::unique_ptr<QCoreApplication> app = fuzzpeer::MakeApp("batch_intake_fuzz");
    fuzzpeer::CLoopbackEndpoint server; // the SIP server, which nobody reads
    fuzzpeer::CLoopbackEndpoint sender;
    std::unique_ptr<CMainObject> engine;
};

World &TheWorld()
{
    static World *world = new World;
    return *world;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    World &world = TheWorld();
    CMainObject &engine = *world.engine;
    engine.diagnostic = 0;
    const int listenPort = engine.listenSocket->LocalPort();
    const int userPort = world.UserSocketPort();

    const uint64_t before = world.Accounted();
    uint64_t expected = 0;
    size_t burstBytes = 0;
    size_t at = 0;
    for (int records = 0; records < kMaxRecords && at + 3 <= size; ++records) {
        const uint8_t flags = data[at];
        size_t length = static_cast<size_t>(data[at + 1]) | static_cast<size_t>(data[at + 2]) << 8;
        at += 3;
        length = std::min(length, size - at);
        const char *bytes = reinterpret_cast<const char *>(data + at);
        at += length;
        const std::string datagram = (flags & 1) != 0 ? world.Wrap(bytes, length) : std::string(bytes, length);
        if (datagram.size() > fuzzpeer::kLargestUdp)
            continue; // no UDP datagram is that long
        if (burstBytes + datagram.size() > kMaxBurstBytes)
            break;
        burstBytes += datagram.size();
        const bool toUser = (flags & 2) != 0;
        Check(world.sender.SendTo(toUser ? userPort : listenPort, datagram.data(), datagram.size()));
        if (!toUser || (!datagram.empty() && datagram.size() < CSocketUserNameUDP::kReceiveBuffer))
            ++expected;
    }

    // Loopback delivery is done when sendto returns: the whole burst waits.
    for (int turn = 0; turn < kMaxLoopTurns && world.Accounted() - before < expected; ++turn)
        QCoreApplication::processEvents();
    Check(world.Accounted() - before == expected);
    Check(engine.IsRunning());

    // Keep sockets bounded: routes and relays go after two sweeps.
    static int count = 0;
    if (++count % kSweepEvery == 0) {
        for (int pass = 0; pass < 2; ++pass) {
            engine.OnTimer(CMainObject::kTimerUserRoutes);
            engine.OnTimer(CMainObject::kTimerIdleMedia);
        }
    }
    return 0;
}
