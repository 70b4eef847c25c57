// Load run for the media relays: 172-byte RTP both ways through one relay and
// through 2000 relays on loopback, next to a plain UDP forwarder of the same
// shape (one datagram read per readiness, one send) on the same dispatch, in
// the same run. One thread drives everything: each round the two client
// sockets (the tunnel user's media socket and the far RTP endpoint) send a
// burst, the Qt event loop runs the engine's epoll dispatch, and the clients
// drain what came through. Prints packets relayed per second per scenario,
// the ratios, and resident memory with 2000 relays open.
//
//   relay_load [seconds per scenario = 3] [relays = 2000] [idle sockets = 10000]
#include "crypt/DataCryptRTP.h"
#include "engine/MainObject.h"
#include "media/SessionMedia.h"
#include "media/SessionMediaList.h"
#include "net/Dispatcher.h"
#include "net/ProcessLimits.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPacket = 172;
constexpr int kBurst = 64; // packets per direction per round
constexpr std::chrono::milliseconds kStall{1000};

uint32_t Loopback()
{
    return htonl(INADDR_LOOPBACK);
}

int BoundSocket(int &port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = Loopback();
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(local.sin_port);
    return fd;
}

void SendTo(int fd, const std::string &bytes, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = Loopback();
    to.sin_port = htons(static_cast<uint16_t>(port));
    (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

int Drain(int fd)
{
    std::array<char, 2048> buffer;
    int n = 0;
    while (::recv(fd, buffer.data(), buffer.size(), 0) >= 0)
        ++n;
    return n;
}

// One client endpoint (a user's media socket or the far RTP endpoint).
struct Client {
    Client() { fd = BoundSocket(port); }
    ~Client() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

// The baseline: receive one datagram per readiness, send it on to the other
// client, counting nothing and wrapping nothing.
class PlainForwarder : public CReadHandler {
public:
    PlainForwarder(int userPort, int farPort) : userPort_(userPort), farPort_(farPort)
    {
        fd_ = BoundSocket(port);
        CDispatcher::Instance().Watch(fd_, this);
    }
    ~PlainForwarder()
    {
        CDispatcher::Instance().Unwatch(fd_);
        ::close(fd_);
    }
    PlainForwarder(const PlainForwarder &) = delete;
    PlainForwarder &operator=(const PlainForwarder &) = delete;

    void OnReadable() override
    {
        std::array<char, CSocketRTP::kWorkArea + 1> area;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd_, area.data(), CSocketRTP::kWorkArea, MSG_TRUNC,
                                     reinterpret_cast<sockaddr *>(&from), &length);
        if (n <= 0 || n > CSocketRTP::kWorkArea)
            return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = Loopback();
        to.sin_port = htons(static_cast<uint16_t>(ntohs(from.sin_port) == userPort_ ? farPort_ : userPort_));
        (void)::sendto(fd_, area.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }

    int port = 0;

private:
    int fd_ = -1;
    int userPort_;
    int farPort_;
};

// Sends bursts to targets round-robin, both directions, for `seconds`;
// returns packets delivered per second. userBytes go to each target from the
// user client, farBytes from the far client.
double Drive(const std::vector<int> &targets, const Client &user, const Client &far, const std::string &userBytes,
             const std::string &farBytes, double seconds, long &lost)
{
    long sent = 0;
    long delivered = 0;
    size_t next = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        for (int i = 0; i < kBurst; ++i) {
            const int port = targets[next];
            next = (next + 1) % targets.size();
            SendTo(user.fd, userBytes, port);
            SendTo(far.fd, farBytes, port);
        }
        sent += 2 * kBurst;
        const auto stallAt = Clock::now() + kStall;
        while (delivered < sent && Clock::now() < stallAt) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            delivered += Drain(user.fd) + Drain(far.fd);
        }
        // What has not come after a stall is counted lost; the run goes on.
        lost = sent - delivered;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(delivered) / elapsed;
}

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Stand-ins for the per-user sockets of 10 000 registered users: bound,
// watched by the same dispatch, silent.
class IdleSocket : public CReadHandler {
public:
    IdleSocket()
    {
        int port = 0;
        fd_ = BoundSocket(port);
        if (fd_ >= 0)
            CDispatcher::Instance().Watch(fd_, this);
    }
    ~IdleSocket()
    {
        if (fd_ >= 0) {
            CDispatcher::Instance().Unwatch(fd_);
            ::close(fd_);
        }
    }
    IdleSocket(const IdleSocket &) = delete;
    IdleSocket &operator=(const IdleSocket &) = delete;
    void OnReadable() override { Drain(fd_); }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

std::string Packet()
{
    std::string packet(kPacket, '\x55');
    packet[0] = '\x80';
    return packet;
}

std::string Envelope(const std::string &packet)
{
    std::string envelope(packet.size() + CDataCryptRTP::kHead + 8, '\0');
    int length = 0;
    CDataCryptRTP().EncryptData(packet.data(), static_cast<int>(packet.size()), envelope.data(), length);
    envelope.resize(static_cast<size_t>(length));
    return envelope;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int relayCount = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int idleCount = argc > 3 ? std::atoi(argv[3]) : 10000;
    QCoreApplication app(argc, argv);
    CProcessLimits::RaiseOpenFileLimit();
    CMainObject engine; // the relays' table and counters live in the engine
    engine.listenIp = "127.0.0.1";

    Client user;
    Client far;
    const std::string packet = Packet();
    const std::string envelope = Envelope(packet);
    long lost = 0;

    auto relayTargets = [&](int count) {
        std::vector<int> ports;
        for (int i = 0; i < count; ++i) {
            CSessionMedia *relay = engine.mediaList->AddMedia({"load-" + std::to_string(i), "load"});
            if (!relay->IsOpen())
                break;
            relay->userIp = relay->remoteIp = Loopback();
            relay->userPort = user.port;
            relay->remotePort = far.port;
            ports.push_back(relay->relayPort);
        }
        return ports;
    };

    std::printf("packet %d bytes, both directions, burst %d, %.1f s per scenario\n", kPacket, kBurst, seconds);

    PlainForwarder forwarder(user.port, far.port);
    const double plainOne = Drive({forwarder.port}, user, far, packet, packet, seconds, lost);
    std::printf("forwarder x1           %10.0f packets/s  (lost %ld)\n", plainOne, lost);

    const std::vector<int> one = relayTargets(1);
    const double relayOne = Drive(one, user, far, envelope, packet, seconds, lost);
    std::printf("relay x1               %10.0f packets/s  (lost %ld)  ratio to forwarder %.2f\n", relayOne, lost,
                relayOne / plainOne);

    const long rssBefore = ResidentKiB();
    const std::vector<int> many = relayTargets(relayCount);
    const long rssAfter = ResidentKiB();
    std::printf("relays open: %zu, resident %ld KiB (%+ld KiB for the relays, %.1f KiB each)\n", many.size(), rssAfter,
                rssAfter - rssBefore,
                many.size() > 1 ? (rssAfter - rssBefore) / static_cast<double>(many.size() - 1) : 0.0);

    std::vector<std::unique_ptr<IdleSocket>> idle;
    for (int i = 0; i < idleCount; ++i) {
        auto socket = std::make_unique<IdleSocket>();
        if (!socket->ok())
            break;
        idle.push_back(std::move(socket));
    }
    std::printf("idle per-user stand-in sockets open: %zu\n", idle.size());

    const double relayOneCrowded = Drive(one, user, far, envelope, packet, seconds, lost);
    std::printf("relay x1, all open     %10.0f packets/s  (lost %ld)  vs x1 alone %.2f\n", relayOneCrowded, lost,
                relayOneCrowded / relayOne);
    const double relayMany = Drive(many, user, far, envelope, packet, seconds, lost);
    std::printf("relay x%-4zu round-robin %9.0f packets/s  (lost %ld)  vs x1 alone %.2f\n", many.size(), relayMany,
                lost, relayMany / relayOne);

    std::vector<std::unique_ptr<PlainForwarder>> forwarders;
    std::vector<int> forwarderPorts;
    for (size_t i = 0; i < many.size(); ++i) {
        forwarders.push_back(std::make_unique<PlainForwarder>(user.port, far.port));
        forwarderPorts.push_back(forwarders.back()->port);
    }
    const double plainMany = Drive(forwarderPorts, user, far, packet, packet, seconds, lost);
    std::printf("forwarder x%-4zu        %9.0f packets/s  (lost %ld)  relay/forwarder at scale %.2f\n",
                forwarderPorts.size(), plainMany, lost, relayMany / plainMany);
    return 0;
}
