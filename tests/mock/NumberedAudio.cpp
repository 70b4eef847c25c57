// Numbered audio both ways: the sending schedule, the packet's layout and
// what a receiver notes.
#include "mock/NumberedAudio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace {

constexpr int64_t kIntervalNs = std::chrono::nanoseconds(CNumberedAudio::kInterval).count();
constexpr int kHeader = 12;                  // RTP: version, type, sequence, timestamp, SSRC
constexpr int kNumberAt = kHeader;           // the packet's number, 32 bits, big-endian
constexpr int kSentAt = kHeader + 4;         // CLOCK_REALTIME of sending in ns, 64 bits, big-endian
constexpr unsigned char kPcmaSilence = 0xD5; // the rest of the payload
constexpr unsigned char kPcma = 8;           // RTP payload type

// The kernel stamps arrivals with CLOCK_REALTIME (SO_TIMESTAMPNS); sending
// is stamped on the same clock.
int64_t RealtimeNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void Store(unsigned char *at, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        at[i] = static_cast<unsigned char>(value);
}

uint64_t Load(const unsigned char *at, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | at[i];
    return value;
}

} // namespace

CNumberedAudio::CNumberedAudio(int calls) : streams_(static_cast<std::size_t>(calls) * 2)
{
    for (Stream &stream : streams_) {
        stream.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof local;
        const int on = 1;
        // Room for a few seconds of a call while this thread is not scheduled.
        const int room = 1 << 20;
        if (stream.fd < 0 || bind(stream.fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
            getsockname(stream.fd, reinterpret_cast<sockaddr *>(&local), &size) != 0 ||
            setsockopt(stream.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
            setsockopt(stream.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room) != 0) {
            good_ = false;
            continue;
        }
        stream.port = ntohs(local.sin_port);
    }
}

CNumberedAudio::~CNumberedAudio()
{
    Stop();
    for (const Stream &stream : streams_)
        if (stream.fd >= 0)
            close(stream.fd);
}

int CNumberedAudio::Port(int call, Side side) const
{
    return streams_.at(Index(call, side)).port;
}

void CNumberedAudio::PointAt(int call, Side side, int port)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    streams_.at(Index(call, side)).peerPort = port;
}

void CNumberedAudio::Start()
{
    if (running_.exchange(true))
        return;
    thread_ = std::thread([this] { Run(); });
}

void CNumberedAudio::StopSending()
{
    sending_ = false;
}

void CNumberedAudio::Stop()
{
    sending_ = false;
    if (running_.exchange(false) && thread_.joinable())
        thread_.join();
}

CNumberedAudio::Direction CNumberedAudio::From(int call, Side side) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const Stream &from = streams_.at(Index(call, side));
    const Stream &to = streams_.at(Index(call, side == Side::Caller ? Side::Callee : Side::Caller));
    Direction direction;
    direction.sent = from.sent;
    direction.received = to.numbers;
    direction.strangers = to.strangers;
    for (std::size_t i = 0; i < to.numbers.size(); ++i) {
        const int64_t delay = to.arrivedNs[i] - to.sentNs[i];
        direction.longestDelayNs = std::max(direction.longestDelayNs, delay);
        // A packet held longer than the one before it leaves a silence of
        // one interval plus the difference; a sender that was late itself
        // is not the path's doing.
        const int64_t gap =
            i == 0 ? delay + kIntervalNs : delay - (to.arrivedNs[i - 1] - to.sentNs[i - 1]) + kIntervalNs;
        if (gap > direction.longestGapNs) {
            direction.longestGapNs = gap;
            direction.longestGapEndNs = to.arrivedNs[i];
        }
    }
    return direction;
}

int64_t CNumberedAudio::Now()
{
    return RealtimeNs();
}

void CNumberedAudio::Run()
{
    std::vector<pollfd> polled;
    for (const Stream &stream : streams_)
        polled.push_back({stream.fd, POLLIN, 0});
    // The streams' schedules start at different moments: a wakeup every
    // 2 ms keeps every packet within that of its time.
    const timespec wait{0, 2000000};
    while (running_) {
        if (sending_)
            SendDue(RealtimeNs());
        if (ppoll(polled.data(), polled.size(), &wait, nullptr) <= 0)
            continue;
        for (std::size_t i = 0; i < polled.size(); ++i)
            if (polled[i].revents & POLLIN)
                ReceiveAll(i);
    }
}

void CNumberedAudio::SendDue(int64_t nowNs)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::array<unsigned char, kPacketBytes> packet{};
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        Stream &stream = streams_[i];
        if (stream.peerPort == 0 || streams_[i ^ 1].peerPort == 0)
            continue;
        if (stream.firstSendNs == 0)
            stream.firstSendNs = nowNs;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(stream.peerPort));
        // Every packet due by now, so that a late wakeup sends a burst
        // rather than fewer packets.
        const int due = static_cast<int>((nowNs - stream.firstSendNs) / kIntervalNs) + 1;
        while (stream.sent < due) {
            packet.fill(kPcmaSilence);
            packet[0] = 0x80;
            packet[1] = kPcma;
            Store(&packet[2], static_cast<uint64_t>(stream.sent), 2);
            Store(&packet[4], static_cast<uint64_t>(stream.sent) * (kPacketBytes - kHeader), 4);
            Store(&packet[8], i, 4); // SSRC: the sending stream
            Store(&packet[kNumberAt], static_cast<uint64_t>(stream.sent), 4);
            Store(&packet[kSentAt], static_cast<uint64_t>(RealtimeNs()), 8);
            if (sendto(stream.fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                       sizeof to) != static_cast<ssize_t>(packet.size()))
                break; // counted as sent only when it went; tried again on the next wakeup
            ++stream.sent;
        }
    }
}

void CNumberedAudio::ReceiveAll(std::size_t index)
{
    Stream &stream = streams_[index];
    std::array<unsigned char, kPacketBytes + 1> data{};
    std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
    // Bounded: what is queued now, at most a few seconds of the call.
    for (int round = 0; round < 1000; ++round) {
        iovec part{data.data(), data.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t length = recvmsg(stream.fd, &message, MSG_DONTWAIT);
        if (length < 0)
            return;
        int64_t arrived = RealtimeNs();
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp{};
                std::copy_n(CMSG_DATA(c), sizeof stamp, reinterpret_cast<unsigned char *>(&stamp));
                arrived = static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
            }
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        if (length != kPacketBytes || Load(&data[8], 4) != (index ^ 1)) {
            ++stream.strangers;
            continue;
        }
        stream.numbers.push_back(static_cast<int>(Load(&data[kNumberAt], 4)));
        stream.sentNs.push_back(static_cast<int64_t>(Load(&data[kSentAt], 8)));
        stream.arrivedNs.push_back(arrived);
    }
}
