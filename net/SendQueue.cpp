#include "net/SendQueue.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#ifdef STS_HAVE_LIBURING
#include <liburing.h>
#endif

// The datagrams of one flush: for each, the socket, the destination and the
// bytes (an iovec into the arena), laid out as sendmmsg and io_uring take them.
struct CSendQueue::Batch {
    std::array<int, kMaxQueued> fds{};
    std::array<sockaddr_in, kMaxQueued> to{};
    std::array<iovec, kMaxQueued> iov{};
    std::array<mmsghdr, kMaxQueued> msgs{};
    std::array<uint64_t *, kMaxQueued> refused{}; // where a refusal is counted, or null
    void Refused(size_t i) const
    {
        if (refused[i] != nullptr)
            ++*refused[i];
    }
};

#ifdef STS_HAVE_LIBURING
struct CSendQueue::Ring {
    io_uring ring{};
    bool ready = false;
    // The kernel takes a destination with a plain send (no message header
    // to copy in per datagram); older kernels refuse it and get sendmsg.
    bool sendTakesAddress = false;
    // Descriptors registered with the ring, at their own number as index,
    // in a table as large as the descriptor limit (at most kMaxFixed).
    std::vector<bool> fixed;
    ~Ring()
    {
        if (ready)
            io_uring_queue_exit(&ring);
    }
};
#else
struct CSendQueue::Ring {};
#endif

namespace {

constexpr const char *kEnvironment = "STS_SEND_METHOD";
constexpr unsigned kMaxFixed = 65536; // descriptors the ring's table may hold

sockaddr_in Destination(uint32_t ip, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(static_cast<uint16_t>(port));
    return to;
}

#ifdef STS_HAVE_LIBURING
// Whether the ring sends one byte with a plain send to an address, here on
// loopback: a kernel that knows no address for a send refuses the request,
// and one without loopback leaves the question to sendmsg as well.
bool SendTakesAddress(io_uring &ring)
{
    const int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to = Destination(htonl(INADDR_LOOPBACK), 0);
    socklen_t length = sizeof to;
    bool works = false;
    if (receiver >= 0 && sender >= 0 && bind(receiver, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0 &&
        getsockname(receiver, reinterpret_cast<sockaddr *>(&to), &length) == 0) {
        static const char kByte = 'p';
        io_uring_sqe *sqe = io_uring_get_sqe(&ring);
        io_uring_prep_send(sqe, sender, &kByte, 1, MSG_DONTWAIT);
        io_uring_prep_send_set_addr(sqe, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        io_uring_cqe *cqe = nullptr;
        if (io_uring_submit(&ring) == 1 && io_uring_wait_cqe(&ring, &cqe) == 0) {
            char got = 0;
            works = cqe->res == 1 && recv(receiver, &got, 1, MSG_DONTWAIT) == 1 && got == kByte;
            io_uring_cqe_seen(&ring, cqe);
        }
    }
    if (receiver >= 0)
        close(receiver);
    if (sender >= 0)
        close(sender);
    return works;
}
#endif

} // namespace

CSendQueue::Method CSendQueue::MethodFromEnvironment()
{
    const char *name = std::getenv(kEnvironment);
    if (name != nullptr) {
        for (Method method : {Method::IoUring, Method::SendMmsg, Method::SendTo})
            if (MethodName(method) == name)
                return method;
    }
    return Method::IoUring;
}

std::string_view CSendQueue::MethodName(Method method)
{
    switch (method) {
    case Method::IoUring:
        return "io_uring";
    case Method::SendMmsg:
        return "sendmmsg";
    case Method::SendTo:
        break;
    }
    return "sendto";
}

CSendQueue::CSendQueue(Method wanted)
    : method_(wanted), arena_(std::make_unique_for_overwrite<char[]>(kArenaBytes)), batch_(std::make_unique<Batch>())
{
    description_ = std::string(MethodName(wanted));
    if (wanted != Method::IoUring)
        return;
#ifdef STS_HAVE_LIBURING
    ring_ = std::make_unique<Ring>();
    const int error = -io_uring_queue_init(kMaxQueued, &ring_->ring, 0);
    if (error == 0) {
        ring_->ready = true;
        ring_->sendTakesAddress = SendTakesAddress(ring_->ring);
        rlimit limit{};
        const unsigned table = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kMaxFixed
                                   ? static_cast<unsigned>(limit.rlim_cur)
                                   : kMaxFixed;
        if (io_uring_register_files_sparse(&ring_->ring, table) == 0)
            ring_->fixed.assign(table, false);
        return;
    }
    ring_.reset();
    description_ = std::string(MethodName(Method::SendMmsg)) + " (io_uring refused: " + std::strerror(error) + ")";
#else
    description_ = std::string(MethodName(Method::SendMmsg)) + " (built without io_uring)";
#endif
    method_ = Method::SendMmsg;
}

CSendQueue::~CSendQueue()
{
    Flush();
}

void CSendQueue::EndTurn()
{
    if (turns_ > 0)
        --turns_;
    Flush();
}

char *CSendQueue::Reserve(int capacity)
{
    if (capacity < 0 || capacity > kMaxDatagram)
        capacity = kMaxDatagram;
    if (!InTurn() || method_ == Method::SendTo) {
        // Sent at once: the arena is only a work area then.
        reserved_ = capacity;
        return arena_.get() + used_;
    }
    if (count_ == kMaxQueued || kArenaBytes - used_ < capacity)
        Flush();
    reserved_ = capacity;
    return arena_.get() + used_;
}

void CSendQueue::Send(int fd, const char *data, int length, uint32_t ip, int port, uint64_t *refused)
{
    const char *room = arena_.get() + used_;
    const bool inPlace = reserved_ > 0 && data >= room && data + length <= room + reserved_;
    reserved_ = 0;
    if (fd < 0 || data == nullptr || length < 0 || length > kMaxDatagram || port <= 0 || port > 65535) {
        if (refused != nullptr)
            ++*refused;
        return;
    }
    if (!InTurn() || method_ == Method::SendTo) {
        SendNow(fd, data, length, ip, port, refused);
        return;
    }
    if (!inPlace && (count_ == kMaxQueued || kArenaBytes - used_ < length))
        Flush();
    char *bytes = arena_.get() + used_;
    if (inPlace) {
        // Written in the reserved room: moved to its start at most.
        if (data != bytes)
            std::memmove(bytes, data, static_cast<size_t>(length));
    } else {
        std::memcpy(bytes, data, static_cast<size_t>(length));
    }
    const auto i = static_cast<size_t>(count_);
    batch_->fds[i] = fd;
    batch_->to[i] = Destination(ip, port);
    batch_->iov[i] = {bytes, static_cast<size_t>(length)};
    batch_->refused[i] = refused;
    msghdr &msg = batch_->msgs[i].msg_hdr;
    msg = {};
    msg.msg_name = &batch_->to[i];
    msg.msg_namelen = sizeof(sockaddr_in);
    msg.msg_iov = &batch_->iov[i];
    msg.msg_iovlen = 1;
    used_ += length;
    ++count_;
    if (count_ == kMaxQueued)
        Flush();
}

void CSendQueue::Adopt(int fd)
{
#ifdef STS_HAVE_LIBURING
    if (!ring_ || fd < 0 || static_cast<size_t>(fd) >= ring_->fixed.size())
        return;
    ring_->fixed[static_cast<size_t>(fd)] =
        io_uring_register_files_update(&ring_->ring, static_cast<unsigned>(fd), &fd, 1) == 1;
#else
    (void)fd;
#endif
}

void CSendQueue::Forget(int fd)
{
#ifdef STS_HAVE_LIBURING
    if (!ring_ || fd < 0 || static_cast<size_t>(fd) >= ring_->fixed.size() || !ring_->fixed[static_cast<size_t>(fd)])
        return;
    // The ring's reference would keep the socket (and its port) alive.
    int none = -1;
    io_uring_register_files_update(&ring_->ring, static_cast<unsigned>(fd), &none, 1);
    ring_->fixed[static_cast<size_t>(fd)] = false;
#else
    (void)fd;
#endif
}

bool CSendQueue::IsRegistered(int fd) const
{
#ifdef STS_HAVE_LIBURING
    return ring_ && fd >= 0 && static_cast<size_t>(fd) < ring_->fixed.size() && ring_->fixed[static_cast<size_t>(fd)];
#else
    (void)fd;
    return false;
#endif
}

void CSendQueue::SendNow(int fd, const char *data, int length, uint32_t ip, int port, uint64_t *refused)
{
    const sockaddr_in to = Destination(ip, port);
    ++sendCalls_;
    if (sendto(fd, data, static_cast<size_t>(length), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to),
               sizeof to) >= 0)
        ++datagramsSent_;
    else if (refused != nullptr)
        ++*refused;
}

void CSendQueue::Flush()
{
    reserved_ = 0;
    if (count_ == 0)
        return;
    if (method_ == Method::IoUring)
        FlushRing();
    else
        FlushMmsg(0);
    count_ = 0;
    used_ = 0;
}

void CSendQueue::FlushRing()
{
#ifdef STS_HAVE_LIBURING
    io_uring &ring = ring_->ring;
    for (int i = 0; i < count_; ++i) {
        const auto k = static_cast<size_t>(i);
        io_uring_sqe *sqe = io_uring_get_sqe(&ring);
        // MSG_DONTWAIT: a socket that cannot take the datagram now refuses
        // it (lost, as with sendto) instead of the ring waiting for room, so
        // every send completes within the submission and the arena may be
        // reused as soon as it returns.
        const int fd = batch_->fds[k];
        if (ring_->sendTakesAddress) {
            io_uring_prep_send(sqe, fd, batch_->iov[k].iov_base, batch_->iov[k].iov_len, MSG_DONTWAIT);
            io_uring_prep_send_set_addr(sqe, reinterpret_cast<const sockaddr *>(&batch_->to[k]), sizeof(sockaddr_in));
        } else {
            io_uring_prep_sendmsg(sqe, fd, &batch_->msgs[k].msg_hdr, MSG_DONTWAIT);
        }
        // A registered descriptor is its own index in the ring's table.
        if (static_cast<size_t>(fd) < ring_->fixed.size() && ring_->fixed[static_cast<size_t>(fd)])
            sqe->flags |= IOSQE_FIXED_FILE;
        io_uring_sqe_set_data64(sqe, k);
    }
    ++sendCalls_;
    int submitted;
    do {
        submitted = io_uring_submit(&ring);
    } while (submitted == -EINTR);
    // Every send completes within the submission (MSG_DONTWAIT above), so
    // this waits for nothing; results are only counted.
    for (int seen = 0; seen < submitted; ++seen) {
        io_uring_cqe *cqe = nullptr;
        if (io_uring_wait_cqe(&ring, &cqe) != 0)
            break;
        if (cqe->res >= 0)
            ++datagramsSent_;
        else if (cqe->user_data < static_cast<uint64_t>(count_))
            batch_->Refused(static_cast<size_t>(cqe->user_data));
        io_uring_cqe_seen(&ring, cqe);
    }
    if (submitted != count_) {
        // The kernel did not take them all: the ring is never asked again,
        // and the rest go the sendmmsg way.
        description_ = std::string(MethodName(Method::SendMmsg)) +
                       " (io_uring failed: " + std::strerror(submitted < 0 ? -submitted : EIO) + ")";
        method_ = Method::SendMmsg;
        FlushMmsg(submitted < 0 ? 0 : submitted);
    }
#endif
}

void CSendQueue::FlushMmsg(int first)
{
    int i = first;
    while (i < count_) {
        // A run of datagrams from one socket goes in one call.
        int end = i + 1;
        while (end < count_ && batch_->fds[static_cast<size_t>(end)] == batch_->fds[static_cast<size_t>(i)])
            ++end;
        const int fd = batch_->fds[static_cast<size_t>(i)];
        if (end - i == 1) {
            const auto k = static_cast<size_t>(i);
            ++sendCalls_;
            if (sendto(fd, batch_->iov[k].iov_base, batch_->iov[k].iov_len, MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr *>(&batch_->to[k]), sizeof(sockaddr_in)) >= 0)
                ++datagramsSent_;
            else
                batch_->Refused(k);
            i = end;
            continue;
        }
        while (i < end) {
            ++sendCalls_;
            const int n =
                sendmmsg(fd, &batch_->msgs[static_cast<size_t>(i)], static_cast<unsigned>(end - i), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                batch_->Refused(static_cast<size_t>(i));
                ++i; // the first one was refused: lost, the rest go on
                continue;
            }
            datagramsSent_ += static_cast<uint64_t>(n);
            i += n;
        }
    }
}
