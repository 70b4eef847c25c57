// The one UDP socket type: opening, one-datagram and batched reads, and
// sends through the dispatcher's queue.
#include "net/UdpSocket.h"

#include "net/BoundPorts.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

uint64_t g_receiveCalls = 0;
uint64_t g_datagramsReceived = 0;

// The process's one area for reading several datagrams with one recvmmsg.
// It holds the datagrams of one socket at a time: those read and not yet
// handed on ([next, filled)) belong to owner. It is filled again only when no
// visit holds a datagram of it, so a visit that reads sockets itself (one that
// closes a socket, which drains as it closes) never sees its bytes
// overwritten; sockets that find it taken read one datagram at a time.
// Engine thread only.
struct BatchArea {
    static constexpr int kSlots = CUdpSocket::kBatchSlots;
    static constexpr size_t kSlotBytes = CUdpSocket::kMaxBatchDatagram + 1; // room for the NUL

    // recvmmsg of up to count datagrams of at most maxDatagram bytes; false
    // when none was read (nothing waits, or an error).
    bool Fill(const CUdpSocket *socket, int fd, int maxDatagram, int count)
    {
        if (!bytes)
            bytes = std::make_unique_for_overwrite<char[]>(kSlots * kSlotBytes);
        for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
            iov[i] = {bytes.get() + i * kSlotBytes, static_cast<size_t>(maxDatagram)};
            msgs[i].msg_hdr = {};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_len = 0;
        }
        int n;
        do {
            // MSG_TRUNC: msg_len is the datagram's real length, so an
            // oversized one is recognised instead of being handed on cut.
            n = recvmmsg(fd, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_TRUNC, nullptr);
        } while (n < 0 && errno == EINTR);
        ++g_receiveCalls;
        if (n <= 0)
            return false;
        g_datagramsReceived += static_cast<uint64_t>(n);
        owner = socket;
        next = 0;
        filled = n;
        limit = maxDatagram;
        return true;
    }

    bool HasFor(const CUdpSocket *socket) const { return owner == socket && next < filled; }
    // Datagrams read and not handed on wait here, whose socket's they are.
    bool HasPending() const { return next < filled; }

    // The next datagram read and not handed on, NUL-terminated.
    CDatagram Take()
    {
        const auto i = static_cast<size_t>(next++);
        const mmsghdr &msg = msgs[i];
        const auto length = static_cast<int>(msg.msg_len);
        if (length <= 0 || length > limit || (msg.msg_hdr.msg_flags & MSG_TRUNC) != 0 ||
            msg.msg_hdr.msg_namelen < sizeof(sockaddr_in) || from[i].sin_family != AF_INET)
            return {};
        char *data = bytes.get() + i * kSlotBytes;
        data[length] = '\0';
        return {data, length, from[i].sin_addr.s_addr, ntohs(from[i].sin_port)};
    }

    // Drops what waits for socket, if anything.
    void Release(const CUdpSocket *socket)
    {
        if (owner != socket)
            return;
        owner = nullptr;
        next = filled = 0;
    }

    std::unique_ptr<char[]> bytes; // kSlots slots of kSlotBytes, made on first use
    std::array<mmsghdr, kSlots> msgs{};
    std::array<iovec, kSlots> iov{};
    std::array<sockaddr_in, kSlots> from{};
    const CUdpSocket *owner = nullptr;
    int next = 0;
    int filled = 0;
    int limit = 0;    // the maxDatagram of the fill
    int visiting = 0; // visits in progress that hold a datagram of the area
};

BatchArea &Area()
{
    static BatchArea area;
    return area;
}

} // namespace

CUdpSocket::~CUdpSocket()
{
    Close();
}

bool CUdpSocket::IsDescriptorShortage(int error)
{
    // ENOSPC comes from epoll when the user's watch limit is reached.
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == ENOSPC;
}

bool CUdpSocket::Open(uint32_t ip, int port, int bufferBytes, std::function<void()> onReadable)
{
    Close();
    openError_ = 0;
    if (port < 0 || port > 65535) {
        openError_ = EINVAL;
        return false;
    }
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd_ < 0) {
        openError_ = errno;
        return false;
    }
    if (bufferBytes > 0) {
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = ip;
    local.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t localSize = sizeof local;
    if (bind(fd_, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &localSize) != 0) {
        openError_ = errno;
        Close();
        return false;
    }
    localPort_ = ntohs(local.sin_port);
    onReadable_ = std::move(onReadable);
    errno = 0;
    if (!CDispatcher::Instance().Watch(fd_, this)) {
        openError_ = errno != 0 ? errno : EBADF;
        Close();
        return false;
    }
    // Only a socket that is kept: a port that does not bind costs no update
    // of the ring's table.
    CDispatcher::Instance().Sends().Adopt(fd_);
    EnterPort();
    return true;
}

bool CUdpSocket::Adopt(int fd, std::function<void()> onReadable)
{
    Close();
    if (fd < 0)
        return false;
    fd_ = fd;
    sockaddr_in local{};
    socklen_t localSize = sizeof local;
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &localSize) != 0 || local.sin_family != AF_INET) {
        Close();
        return false;
    }
    localPort_ = ntohs(local.sin_port);
    onReadable_ = std::move(onReadable);
    if (!CDispatcher::Instance().Watch(fd_, this)) {
        Close();
        return false;
    }
    CDispatcher::Instance().Sends().Adopt(fd_);
    EnterPort();
    return true;
}

void CUdpSocket::EnterPort()
{
    CBoundPorts::OfProcess().Add(localPort_);
    portEntered_ = true;
}

void CUdpSocket::Close()
{
    if (fd_ < 0)
        return;
    // What this socket queued leaves before its descriptor does (the number
    // may be given to the next socket); what it read and did not hand on is
    // dropped, as the kernel drops what waits on a closing socket.
    CDispatcher::Instance().Sends().Flush();
    CDispatcher::Instance().Sends().Forget(fd_);
    Area().Release(this);
    CDispatcher::Instance().Unwatch(fd_);
    close(fd_);
    fd_ = -1;
    if (portEntered_)
        CBoundPorts::OfProcess().Remove(localPort_);
    portEntered_ = false;
    localPort_ = 0;
}

int CUdpSocket::ReceiveFrom(char *buffer, int size, uint32_t &ip, int &port)
{
    if (fd_ < 0 || size <= 0)
        return kNothingLeft;
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    ssize_t n;
    do {
        // MSG_TRUNC reports the datagram's real length, so an oversized one
        // is recognised instead of being handed on cut short.
        n = recvfrom(fd_, buffer, static_cast<size_t>(size), MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &fromSize);
    } while (n < 0 && errno == EINTR);
    ++g_receiveCalls;
    if (n < 0)
        return kNothingLeft;
    ++g_datagramsReceived;
    if (n == 0 || n > size || from.sin_family != AF_INET)
        return kSkipped;
    ip = from.sin_addr.s_addr;
    port = ntohs(from.sin_port);
    return static_cast<int>(n);
}

int CUdpSocket::ReceiveEach(int maxDatagram, int maxCount, const Visitor &visit)
{
    if (fd_ < 0 || maxDatagram <= 0 || maxDatagram > kMaxBatchDatagram || maxCount <= 0)
        return 0;
    const bool adapts = batchReads_ == BatchReads::WhenQueued;
    if (adapts && !batchesPay_ && ++singleReads_ % kProbeEvery != 0 && !Area().HasFor(this))
        maxCount = 1; // a level-triggered readiness brings what else waits
    CDispatcher &dispatcher = CDispatcher::Instance();
    // A visit may close this socket or destroy it: after each one only the
    // registration is asked, never the object.
    const uint64_t token = dispatcher.Token(fd_);
    const int fd = fd_;
    BatchArea &area = Area();
    int handed = 0;
    // A read that returned fewer than it asked for found the queue empty: a
    // datagram that came since is the next wakeup's, and asking again now
    // would cost a call that finds nothing.
    bool emptied = false;
    while (handed < maxCount) {
        Next next;
        if (area.HasFor(this)) {
            const CDatagram datagram = area.Take();
            ++area.visiting;
            next = visit(datagram);
            --area.visiting;
        } else if (emptied) {
            break;
        } else if (maxCount - handed > 1 && !area.HasPending() && area.visiting == 0) {
            const int asked = std::min(kBatchSlots, maxCount - handed);
            const bool filled = area.Fill(this, fd, maxDatagram, asked);
            if (adapts)
                batchesPay_ = filled && area.filled > 1;
            if (!filled)
                break;
            emptied = area.filled < asked;
            continue;
        } else {
            // One datagram is wanted (recvfrom costs less than a batch read
            // of one), or the area is taken: into a buffer of this call.
            std::array<char, kMaxBatchDatagram + 1> own;
            CDatagram datagram;
            const int n = ReceiveFrom(own.data(), maxDatagram, datagram.ip, datagram.port);
            if (n == kNothingLeft)
                break;
            if (n > 0) {
                own[static_cast<size_t>(n)] = '\0';
                datagram.data = own.data();
                datagram.length = n;
            } else {
                datagram = {};
            }
            next = visit(datagram);
        }
        ++handed;
        if (!dispatcher.IsLive(token))
            return handed;
        if (next == Next::Stop)
            break;
    }
    if (area.HasFor(this))
        dispatcher.CallAgain(fd);
    return handed;
}

void CUdpSocket::SendTo(const char *data, int length, uint32_t ip, int port, uint64_t *refused) const
{
    if (fd_ < 0) {
        if (refused != nullptr)
            ++*refused;
        return;
    }
    CDispatcher::Instance().Sends().Send(fd_, data, length, ip, port, refused);
}

bool CUdpSocket::SetTos(int tos)
{
    if (tos == kTosUntouched)
        return true;
    if (fd_ < 0 || tos < 0 || tos > kMaxTos)
        return false;
    return setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
}

uint64_t CUdpSocket::ReceiveCalls()
{
    return g_receiveCalls;
}

uint64_t CUdpSocket::DatagramsReceived()
{
    return g_datagramsReceived;
}

char *CUdpSocket::SendArea(int capacity)
{
    return CDispatcher::Instance().Sends().Reserve(capacity);
}

void CUdpSocket::OnReadable()
{
    if (onReadable_)
        onReadable_();
}
