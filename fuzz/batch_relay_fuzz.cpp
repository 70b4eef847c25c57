// Bursts of arbitrary datagrams into a relay through its real socket and the
// real event loop: all of a burst is queued in the kernel before the loop
// runs, so the relay reads it in batches and its sends leave through the send
// queue at the end of each turn. Each input is a list of records:
//
//   offset 0  1 byte   bit 0: wrap the bytes in the RTP envelope first
//                      bit 1: sent from the far side's socket, not the user's
//   offset 1  2 bytes  length n, little-endian (cut to what the input holds)
//   offset 3  n bytes  the datagram
//
// A model of the relay's two legs follows the records one by one, as the relay
// must: an envelope moves the user leg to its sender and goes out opened to
// the far leg, anything else moves the far leg and goes out wrapped to the
// user leg. Checks that each endpoint receives exactly what the model sent it,
// in order, and that every datagram was counted once.
#include "crypt/DataCryptRTP.h"
#include "fuzz/LoopbackEndpoint.h"
#include "media/RelayPorts.h"
#include "media/SessionMedia.h"
#include "net/TrafficCounters.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

namespace {

constexpr int kMaxRecords = 48;
constexpr size_t kMaxBurstBytes = 96 * 1024; // stays well inside the sockets' buffers
constexpr int kMaxLoopTurns = 2000;

void Check(bool ok)
{
    if (!ok)
        abort();
}

// What an endpoint should receive: the bytes themselves, or a packet that
// arrives wrapped (the envelope's prefix is random).
struct Expected {
    std::string bytes;
    bool wrapped = false;
};

struct World {
    World()
    {
        relay = std::make_unique<CSessionMedia>();
        relay->SetCounters({&bytesSent, &bytesReceived, &traffic});
        Check(relay->OpenSocket(ports) == CSocketRTP::OpenResult::Opened);
    }
    std::unique_ptr<QCoreApplication> app = fuzzpeer::MakeApp("batch_relay_fuzz");
    int32_t bytesSent = 0;
    int32_t bytesReceived = 0;
    CTrafficCounters traffic;
    CRelayPorts ports;
    std::unique_ptr<CSessionMedia> relay;
    std::array<fuzzpeer::CLoopbackEndpoint, 2> endpoints; // 0: the user's, 1: the far side's
};

World &TheWorld()
{
    static World *world = new World;
    return *world;
}

std::string Wrap(const std::string &packet)
{
    std::string out(CDataCryptRTP::kWorkArea, '\0');
    int length = 0;
    CDataCryptRTP().EncryptData(packet.data(), static_cast<int>(packet.size()), out.data(), length);
    out.resize(static_cast<size_t>(length));
    return out;
}

// The packet an envelope carries, or false when the bytes are no envelope.
bool Open(const std::string &datagram, std::string &packet)
{
    packet.assign(datagram.size(), '\0');
    int length = 0;
    if (CDataCryptRTP().Open(datagram.data(), static_cast<int>(datagram.size()), packet.data(), length) != 1)
        return false;
    packet.resize(static_cast<size_t>(length));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    World &world = TheWorld();
    CSessionMedia &relay = *world.relay;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    // Both legs start learnt, each at its own endpoint.
    int userLeg = 0;
    int farLeg = 1;
    relay.userIp = relay.remoteIp = loopback;
    relay.userPort = world.endpoints[0].port;
    relay.remotePort = world.endpoints[1].port;

    std::array<std::deque<Expected>, 2> expected;
    const uint64_t receivedBefore = world.traffic.mediaPacketsReceived;
    const uint64_t tooLongBefore = world.traffic.Dropped(DropReason::MediaTooLong);
    uint64_t handed = 0;
    uint64_t tooLong = 0;
    size_t burstBytes = 0;
    size_t at = 0;
    for (int records = 0; records < kMaxRecords && at + 3 <= size; ++records) {
        const uint8_t flags = data[at];
        size_t length = static_cast<size_t>(data[at + 1]) | static_cast<size_t>(data[at + 2]) << 8;
        at += 3;
        length = std::min(length, size - at);
        const std::string bytes(reinterpret_cast<const char *>(data + at), length);
        at += length;
        const std::string datagram = (flags & 1) != 0 ? Wrap(bytes) : bytes;
        if (datagram.size() > fuzzpeer::kLargestUdp || ((flags & 1) != 0 && datagram.empty()))
            continue; // no UDP datagram is that long; a packet too long to wrap is not sent
        if (burstBytes + datagram.size() > kMaxBurstBytes)
            break;
        burstBytes += datagram.size();
        const int sender = (flags & 2) != 0 ? 1 : 0;
        Check(world.endpoints[static_cast<size_t>(sender)].SendTo(relay.relayPort, datagram.data(), datagram.size()));

        // Empty datagrams and those longer than the relay reads are consumed unseen.
        if (datagram.empty() || datagram.size() > static_cast<size_t>(CSocketRTP::kWorkArea))
            continue;
        ++handed;
        std::string packet;
        if (Open(datagram, packet)) {
            // An envelope of no bytes goes on as an empty datagram.
            userLeg = sender;
            expected[static_cast<size_t>(farLeg)].push_back({packet, false});
        } else if (datagram.size() > static_cast<size_t>(CDataCryptRTP::kMaxPacket)) {
            ++tooLong;
        } else {
            farLeg = sender;
            expected[static_cast<size_t>(userLeg)].push_back({datagram, true});
        }
    }

    // Loopback delivery is done when sendto returns: the whole burst waits.
    for (int turn = 0; turn < kMaxLoopTurns && world.traffic.mediaPacketsReceived - receivedBefore < handed; ++turn)
        QCoreApplication::processEvents();
    Check(world.traffic.mediaPacketsReceived - receivedBefore == handed);
    Check(world.traffic.Dropped(DropReason::MediaTooLong) - tooLongBefore == tooLong);

    for (size_t side = 0; side < expected.size(); ++side) {
        std::string got;
        for (const Expected &next : expected[side]) {
            Check(world.endpoints[side].Take(got));
            std::string packet;
            if (next.wrapped)
                Check(Open(got, packet) && packet == next.bytes);
            else
                Check(got == next.bytes);
        }
        Check(!world.endpoints[side].Take(got));
    }
    return 0;
}
