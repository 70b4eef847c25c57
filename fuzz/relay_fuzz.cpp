// Arbitrary datagrams into a relay with and without learnt legs, on real
// loopback sockets. The first input byte chooses whether the leg the datagram
// is headed for has been learnt; the rest is the datagram. Checks that
// nothing goes to an unlearnt leg, that a plain datagram reaches the user
// wrapped and opens back to itself, and that an envelope reaches the far
// side as at most what it carried.
#include "crypt/DataCryptRTP.h"
#include "fuzz/LoopbackEndpoint.h"
#include "media/RelayPorts.h"
#include "media/SessionMedia.h"

#include <QCoreApplication>

#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

// The one datagram waiting at endpoint, or -1 when none; a second one is a fault.
ssize_t TakeOnly(const fuzzpeer::CLoopbackEndpoint &endpoint, std::string &buffer)
{
    if (!endpoint.Take(buffer))
        return -1;
    std::string extra;
    Check(!endpoint.Take(extra));
    return static_cast<ssize_t>(buffer.size());
}

struct World {
    World()
    {
        // The relay counts into the counters handed to it, as the engine's.
        relay = std::make_unique<CSessionMedia>();
        relay->SetCounters({&bytesSent, &bytesReceived, nullptr});
        Check(relay->OpenSocket(ports) == CSocketRTP::OpenResult::Opened);
    }
    std::unique_ptr<QCoreApplication> app = fuzzpeer::MakeApp("relay_fuzz");
    int32_t bytesSent = 0;
    int32_t bytesReceived = 0;
    CRelayPorts ports;
    std::unique_ptr<CSessionMedia> relay;
    fuzzpeer::CLoopbackEndpoint user;
    fuzzpeer::CLoopbackEndpoint far;
};

World &TheWorld()
{
    static World *world = new World;
    return *world;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size < 1 || size > CSocketRTP::kWorkArea + 1)
        return 0;
    World &world = TheWorld();
    CSessionMedia &relay = *world.relay;
    const bool targetLearnt = (input[0] & 1) != 0;
    const std::string datagram(reinterpret_cast<const char *>(input) + 1, size - 1);
    const int length = static_cast<int>(datagram.size());
    const CDataCryptRTP crypt;
    const bool fromUser = crypt.IsEncrypted(datagram.data(), length) == 1;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);

    relay.userIp = relay.remoteIp = 0;
    relay.userPort = relay.remotePort = 0;
    if (targetLearnt) {
        if (fromUser) {
            relay.remoteIp = loopback;
            relay.remotePort = world.far.port;
        } else {
            relay.userIp = loopback;
            relay.userPort = world.user.port;
        }
    }
    relay.idle = 1;
    world.bytesSent = 0;
    const fuzzpeer::CLoopbackEndpoint &sender = fromUser ? world.user : world.far;
    relay.OnReceiveData(datagram.data(), length, loopback, sender.port);
    Check(relay.idle == 0);

    std::string got;
    if (fromUser) {
        Check(relay.userIp == loopback && relay.userPort == world.user.port);
        const ssize_t n = TakeOnly(world.far, got);
        if (!targetLearnt) {
            Check(n < 0 && world.bytesSent == 0);
        } else if (n >= 0) {
            // An envelope too short for its length field still goes, empty.
            Check(n <= std::max(0, length - CDataCryptRTP::kHead) && world.bytesSent == n);
        }
        std::string none;
        Check(TakeOnly(world.user, none) < 0);
        return 0;
    }

    const bool wrappable = length > 0 && length <= CDataCryptRTP::kMaxPacket;
    if (wrappable)
        Check(relay.remoteIp == loopback && relay.remotePort == world.far.port);
    const ssize_t n = TakeOnly(world.user, got);
    if (!targetLearnt || !wrappable) {
        Check(n < 0 && world.bytesSent == 0);
        return 0;
    }
    Check(n > 0 && world.bytesSent == n);
    got.resize(static_cast<size_t>(n));
    Check(crypt.IsEncrypted(got.data(), static_cast<int>(n)) == 1);
    std::string opened(got.size(), '\0');
    int openedLength = 0;
    crypt.DecryptData(got.data(), static_cast<int>(n), opened.data(), openedLength);
    opened.resize(static_cast<size_t>(openedLength));
    Check(opened == datagram);
    return 0;
}
