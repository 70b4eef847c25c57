// Arbitrary datagrams into a relay with and without learnt legs, on real
// loopback sockets. The first input byte chooses whether the leg the datagram
// is headed for has been learnt; the rest is the datagram. Checks that
// nothing goes to an unlearnt leg, that a plain datagram reaches the user
// wrapped and opens back to itself, and that an envelope reaches the far
// side as at most what it carried.
#include "crypt/DataCryptRTP.h"
#include "media/RelayPorts.h"
#include "media/SessionMedia.h"

#include <QCoreApplication>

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

constexpr size_t kLargest = 65536;

void Check(bool ok)
{
    if (!ok)
        abort();
}

// A loopback endpoint standing for one leg.
struct Sink {
    Sink()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
        port = ntohs(local.sin_port);
    }
    // The one datagram waiting, or -1 when none; a second one is a fault.
    ssize_t Take(std::string &buffer) const
    {
        buffer.resize(kLargest);
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        std::string extra(1, '\0');
        Check(::recv(fd, extra.data(), extra.size(), 0) < 0);
        return n;
    }
    int fd = -1;
    int port = 0;
};

struct World {
    World()
    {
        static int argc = 1;
        static char name[] = "relay_fuzz";
        static char *argv[] = {name, nullptr};
        app = std::make_unique<QCoreApplication>(argc, argv);
        // The relay counts into the counters handed to it, as the engine's.
        relay = std::make_unique<CSessionMedia>();
        relay->SetCounters({&bytesSent, &bytesReceived, nullptr});
        Check(relay->OpenSocket(ports) == CSocketRTP::OpenResult::Opened);
    }
    std::unique_ptr<QCoreApplication> app;
    int32_t bytesSent = 0;
    int32_t bytesReceived = 0;
    CRelayPorts ports;
    std::unique_ptr<CSessionMedia> relay;
    Sink user;
    Sink far;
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
    const Sink &sender = fromUser ? world.user : world.far;
    relay.OnReceiveData(datagram.data(), length, loopback, sender.port);
    Check(relay.idle == 0);

    std::string got;
    if (fromUser) {
        Check(relay.userIp == loopback && relay.userPort == world.user.port);
        const ssize_t n = world.far.Take(got);
        if (!targetLearnt) {
            Check(n < 0 && world.bytesSent == 0);
        } else if (n >= 0) {
            Check(n <= length - CDataCryptRTP::kHead && world.bytesSent == n);
        }
        std::string none;
        Check(world.user.Take(none) < 0);
        return 0;
    }

    const bool wrappable = length > 0 && length <= CDataCryptRTP::kMaxPacket;
    if (wrappable)
        Check(relay.remoteIp == loopback && relay.remotePort == world.far.port);
    const ssize_t n = world.user.Take(got);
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
