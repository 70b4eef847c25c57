// The requester's wait and the serving process's word on a reload's outcome.
#include "headless/ReloadRequest.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

namespace {

// Prefixes that Tell puts before its text and Heard strips to tell the outcome.
constexpr std::string_view kServed = "served ";
constexpr std::string_view kFailed = "failed ";
// Without a pidfd (old kernels), the end of the process is looked for this often.
constexpr int kPollWithoutPidfdMs = 100;

// The abstract address of name: a leading 0 byte, no terminator.
socklen_t AddressOf(const std::string &name, sockaddr_un &address)
{
    address = {};
    address.sun_family = AF_UNIX;
    // The name is cut to fit after the leading zero byte, which stays zero from the reset above.
    const std::size_t length = std::min(name.size(), sizeof(address.sun_path) - 1);
    std::memcpy(address.sun_path + 1, name.data(), length);
    // The length covers the leading zero and the name bytes only; abstract names are delimited by
    // length, so a terminator would become part of the name.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

// Owns one descriptor; a negative one, from a failed socket or pidfd_open, is held but never
// closed.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// One datagram from pid, if one waits: true with its text.
bool TakeWord(int fd, pid_t pid, std::string &text)
{
    // Skips datagrams without credentials or from another pid; returns false once nothing is
    // queued or recvmsg fails.
    for (;;) {
        std::array<char, CReloadRequest::kMaxText> buffer{};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
        iovec vector{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT);
        if (got < 0)
            return false;
        const cmsghdr *header = CMSG_FIRSTHDR(&message);
        // The credentials come because Ask set SO_PASSCRED on this socket.
        if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS)
            continue;
        ucred sender{};
        std::memcpy(&sender, CMSG_DATA(header), sizeof(sender));
        // Anyone on the host may send to the name: only the signalled
        // process's word counts.
        if (sender.pid != pid)
            continue;
        text.assign(buffer.data(), static_cast<std::size_t>(got));
        return true;
    }
}

// The outcome pid told, if it did, with its text.
std::optional<CReloadRequest::Outcome> Heard(int fd, pid_t pid, std::string &text)
{
    std::string said;
    // A word with neither prefix is dropped and the next one read.
    while (TakeWord(fd, pid, said)) {
        if (said.starts_with(kServed)) {
            text = said.substr(kServed.size());
            return CReloadRequest::Outcome::Served;
        }
        if (said.starts_with(kFailed)) {
            text = said.substr(kFailed.size());
            return CReloadRequest::Outcome::Failed;
        }
    }
    return std::nullopt;
}

} // namespace

std::string CReloadRequest::NameOf(pid_t pid)
{
    return "sip-tunnel-server/reload/" + std::to_string(pid);
}

CReloadRequest::Outcome CReloadRequest::Ask(pid_t pid, std::chrono::milliseconds wait, std::string &text)
{
    const std::string pidText = std::to_string(pid);
    // kill with 0 or a negative pid signals whole groups, and 1 is init, so these are refused.
    if (pid <= 1) {
        text = pidText + " is no server's process";
        return Outcome::Unknown;
    }
    Descriptor word(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    sockaddr_un address{};
    const socklen_t length = AddressOf(NameOf(pid), address);
    if (word.Get() < 0 || setsockopt(word.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
        text = std::string("no socket to hear the outcome: ") + std::strerror(errno);
        return Outcome::Unknown;
    }
    // Bound before the signal so that the name exists when the server tells; EADDRINUSE means
    // another requester holds it.
    if (bind(word.Get(), reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        text = errno == EADDRINUSE ? "another reload of process " + pidText + " is being asked"
                                   : std::string("no socket to hear the outcome: ") + std::strerror(errno);
        return Outcome::Unknown;
    }
    // Opened before the signal, so that an end in between is not missed.
    Descriptor end(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (kill(pid, SIGUSR2) != 0) {
        text = errno == ESRCH ? "no process " + pidText
                              : "process " + pidText + " cannot be signalled: " + std::strerror(errno);
        return Outcome::Unknown;
    }

    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool ended = false;
    while (!ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        std::array<pollfd, 2> watched{pollfd{word.Get(), POLLIN, 0}, pollfd{end.Get(), POLLIN, 0}};
        // Without a pidfd the wait is capped: with 350 ms left, poll waits 100 ms.
        const int timeout = end.Get() >= 0 ? static_cast<int>(left.count())
                                           : std::min(static_cast<int>(left.count()), kPollWithoutPidfdMs);
        // An interrupted poll goes on; after a timeout the queue is still read.
        if (poll(watched.data(), end.Get() >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR)
            break;
        if (const auto outcome = Heard(word.Get(), pid, text))
            return *outcome;
        // A pidfd turns readable when the process ends; otherwise only ESRCH counts as ended.
        ended = end.Get() >= 0 ? (watched[1].revents & POLLIN) != 0 : kill(pid, 0) != 0 && errno == ESRCH;
    }
    // A word sent just before the end is still queued.
    if (const auto outcome = Heard(word.Get(), pid, text))
        return *outcome;
    // The wait is shown in whole seconds: 85,000 ms gives "85 s".
    text = ended ? "process " + pidText + " ended without saying how the reload went"
                 : "process " + pidText + " said nothing of the reload within " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s";
    return Outcome::Unknown;
}

void CReloadRequest::Tell(bool served, std::string_view text)
{
    // Non-blocking, so a full queue drops the word rather than waiting.
    Descriptor word(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (word.Get() < 0)
        return;
    std::string said(served ? kServed : kFailed);
    // The prefix is 7 bytes, so the text gets at most 1017 and the datagram fits the requester's
    // kMaxText buffer.
    said.append(text.substr(0, kMaxText - said.size()));
    sockaddr_un address{};
    // The requester bound the name made from this process's own pid.
    const socklen_t length = AddressOf(NameOf(getpid()), address);
    // Nobody bound the name (a bare kill -USR2): ECONNREFUSED, and nothing to do.
    (void)sendto(word.Get(), said.data(), said.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&address),
                 length);
}
