/*
 * Carries out a reload in place from both sides. Begin forks and executes the program with a
 * SOCK_SEQPACKET pair, passing the child's end through kVariable; Adopt takes over a child started
 * elsewhere. Watch then drives a state machine in step_: "SETTINGS" from the child leads to
 * HandOver, which sends the sockets in "FDS" batches and then a "BLOB n" memfd; "SERVING" ends the
 * reload. "FAIL ", silence past kStepTimeoutMs, anything unexpected or a closed socket leads to
 * Fail, which undoes the pause. The static Send, Receive and ControlFromEnvironment are the
 * child's half of this exchange.
 */
#include "headless/ServiceReload.h"

#include "engine/MainObject.h"
#include "net/Dispatcher.h"
#include "state/StateWriter.h"

#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace {

// This bounds both Send and Receive's buffer: a longer incoming message sets MSG_TRUNC and Receive
// returns false.
constexpr std::size_t kMaxMessage = 512; // bytes of text in one control message
constexpr std::string_view kFail = "FAIL ";

void CloseAll(const std::vector<int> &fds)
{
    for (const int fd : fds)
        if (fd >= 0)
            close(fd);
}

// Loops over partial writes and retries after EINTR. On failure errno is left for the caller,
// which reports it with strerror.
bool WriteAll(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads a status that waitpid filled in.
std::string HowItEnded(int status)
{
    if (WIFEXITED(status))
        return "it exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "it was killed by signal " + std::to_string(WTERMSIG(status));
    return "it ended";
}

} // namespace

CServiceReload::CServiceReload(CMainObject &engine, std::string program, std::vector<std::string> args, Hooks hooks)
    : engine_(engine), program_(std::move(program)), args_(std::move(args)), hooks_(std::move(hooks))
{
}

// Kills an unfinished child and resumes the engine if it was paused, then reports the failure.
CServiceReload::~CServiceReload()
{
    if (InProgress())
        Fail("the service stops");
}

std::string CServiceReload::InstalledProgram()
{
    std::array<char, PATH_MAX> path{};
    // readlink writes no terminating NUL; one byte is kept spare, and the length it returns builds
    // the string.
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
}

// Returns true whenever an attempt was made, even when it failed at once. Such early failures
// leave step_ Idle and are reported only through hooks_.failed.
bool CServiceReload::Begin()
{
    if (InProgress())
        return false;
    // Set before anything else, so the "took" figure counts from here.
    began_ = std::chrono::steady_clock::now();
    if (program_.empty()) {
        if (hooks_.failed)
            hooks_.failed("the program's path is not known");
        return true;
    }
    std::array<int, 2> pair{-1, -1};
    // SOCK_CLOEXEC keeps both ends out of any other exec; only the child clears the flag on its
    // own end.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()) != 0) {
        if (hooks_.failed)
            hooks_.failed(std::string("no control pair: ") + std::strerror(errno));
        return true;
    }
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a copy of a threaded process.
    std::vector<std::string> environment;
    // A kVariable entry is dropped here so that only the one appended below reaches the child.
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        // The watchdog belongs to whichever process is the main one; the
        // child becomes it.
        if (text.starts_with(std::string(kVariable) + "=") || text.starts_with("WATCHDOG_PID="))
            continue;
        environment.emplace_back(text);
    }
    environment.push_back(std::string(kVariable) + "=" + std::to_string(pair[1]));
    // envp and argv point into environment and args_, which must stay alive until execve runs.
    std::vector<char *> envp;
    for (std::string &text : environment)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<char *> argv;
    for (std::string &arg : args_)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    // In the child, only pair[1] loses FD_CLOEXEC, so it alone survives execve. If exec fails,
    // _exit(127) skips every destructor; the parent then sees the control socket close, and Fail
    // reports "exited with status 127".
    if (pid == 0) {
        fcntl(pair[1], F_SETFD, 0);
        execve(program_.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent drops the child's end at once, so a dead child shows up as end-of-file on
    // pair[0].
    close(pair[1]);
    if (pid < 0) {
        close(pair[0]);
        if (hooks_.failed)
            hooks_.failed(std::string("cannot fork: ") + std::strerror(errno));
        return true;
    }
    Watch(pid, pair[0], true);
    return true;
}

bool CServiceReload::Adopt(pid_t child, int control)
{
    // Control is closed on refusal too, as the header promises.
    if (InProgress() || child <= 0) {
        close(control);
        return false;
    }
    began_ = std::chrono::steady_clock::now();
    // FD_CLOEXEC keeps the adopted end out of any later exec.
    fcntl(control, F_SETFD, FD_CLOEXEC);
    Watch(child, control, false);
    return true;
}

// Each step gets kStepTimeoutMs of its own: HandOver restarts the same single-shot timer for the
// Serving step. The notifier fires on readability, which covers a hang-up as well.
void CServiceReload::Watch(pid_t child, int control, bool ownChild)
{
    child_ = child;
    ownChild_ = ownChild;
    control_ = control;
    step_ = Step::Settings;
    notifier_ = std::make_unique<QSocketNotifier>(control_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { OnControl(); });
    deadline_ = std::make_unique<QTimer>();
    deadline_->setSingleShot(true);
    connect(deadline_.get(), &QTimer::timeout, this, [this] {
        Fail(step_ == Step::Settings ? "the new process did not check its settings in time"
                                     : "the new process did not serve in time");
    });
    deadline_->start(kStepTimeoutMs);
}

void CServiceReload::OnControl()
{
    std::string text;
    std::vector<int> fds;
    // A zero timeout is enough because the notifier has already signalled readability. False here
    // means the peer closed or errored, so the child's exit status is added to the reason.
    if (!Receive(control_, text, fds, 0)) {
        Fail("the new process ended before it served", true);
        return;
    }
    // The running side expects no descriptors from the child and closes any it receives.
    CloseAll(fds);
    // The text must match exactly, and step_ enforces the order: SERVING before SETTINGS counts as
    // unexpected.
    if (text.starts_with(kFail)) {
        Fail("the new process refused: " + text.substr(kFail.size()));
    } else if (step_ == Step::Settings && text == "SETTINGS") {
        HandOver();
    } else if (step_ == Step::Serving && text == "SERVING") {
        step_ = Step::Idle;
        notifier_.reset();
        deadline_.reset();
        close(control_);
        control_ = -1;
        using std::chrono::microseconds;
        // took counts from Begin or Adopt; unread counts from the moment HandOver paused reading.
        const auto now = std::chrono::steady_clock::now();
        if (hooks_.handedOver)
            hooks_.handedOver(child_, std::chrono::duration_cast<microseconds>(now - began_),
                              std::chrono::duration_cast<microseconds>(now - pausedAt_));
    } else {
        Fail("the new process said something unexpected");
    }
}

// The running process stops reading here: from now on datagrams wait in the
// kernel queues of the sockets, which the child reads once it serves.
void CServiceReload::HandOver()
{
    // paused_ is set before any step can fail, so every later failure path resumes the engine.
    if (hooks_.pause)
        hooks_.pause();
    engine_.Pause(true);
    paused_ = true;
    pausedAt_ = std::chrono::steady_clock::now();
    // Queued outgoing datagrams are flushed before the state is exported.
    CDispatcher::Instance().Sends().Flush();
    CStateWriter writer;
    std::vector<int> fds;
    engine_.ExportState(writer, fds);
    const int blob = memfd_create("sip-tunnel-state", MFD_CLOEXEC);
    if (blob < 0 || !WriteAll(blob, writer.Blob())) {
        if (blob >= 0)
            close(blob);
        Fail(std::string("cannot write the state: ") + std::strerror(errno));
        return;
    }
    // Example: 600 descriptors go out as batches of 250, 250 and 100, then "BLOB 600", so the
    // child can check that it received all of them.
    for (std::size_t at = 0; at < fds.size(); at += kFdsPerMessage) {
        const std::vector<int> part(fds.begin() + static_cast<std::ptrdiff_t>(at),
                                    fds.begin() +
                                        static_cast<std::ptrdiff_t>(std::min(fds.size(), at + kFdsPerMessage)));
        if (!Send(control_, "FDS", part)) {
            close(blob);
            Fail(std::string("cannot hand the sockets over: ") + std::strerror(errno));
            return;
        }
    }
    const bool sent = Send(control_, "BLOB " + std::to_string(fds.size()), {blob});
    // The blob is closed right after sending; the child receives its own descriptor for the memfd
    // through SCM_RIGHTS.
    close(blob);
    if (!sent) {
        Fail(std::string("cannot hand the state over: ") + std::strerror(errno));
        return;
    }
    step_ = Step::Serving;
    deadline_->start(kStepTimeoutMs);
}

void CServiceReload::Fail(const std::string &why, bool sayHowItEnded)
{
    std::string text = why;
    // Watching stops first, so no notifier or timer callback can arrive while the failure is being
    // handled.
    step_ = Step::Idle;
    notifier_.reset();
    deadline_.reset();
    if (control_ >= 0)
        close(control_);
    control_ = -1;
    // When sayHowItEnded is false, the control socket is still open and the child is taken to be
    // alive, so it is killed.
    if (child_ > 0 && !ownChild_) {
        // Its parent reaps it and tells how it ended; one that has ended may
        // be reaped already, and its pid another process's.
        if (!sayHowItEnded)
            kill(child_, SIGKILL);
        child_ = -1;
    } else if (child_ > 0) {
        // A process that has exited but not yet been reaped can still take a kill.
        kill(child_, SIGKILL);
        // It has ended, or SIGKILL ends it now: the wait is short.
        int status = 0;
        // This blocks until the child is reaped, retrying only after EINTR.
        while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
        child_ = -1;
        if (sayHowItEnded)
            text += " (" + HowItEnded(status) + ")";
    }
    if (paused_) {
        paused_ = false;
        engine_.Pause(false);
        if (hooks_.resume)
            hooks_.resume();
    }
    // step_ is already Idle when the hooks run, so a hook may start another reload.
    if (hooks_.failed)
        hooks_.failed(text);
}

int CServiceReload::ControlFromEnvironment()
{
    const char *value = std::getenv(kVariable);
    if (value == nullptr)
        return -1;
    const std::string_view text = value;
    int fd = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    // The variable is removed whether or not it parses, so no later child sees it.
    unsetenv(kVariable);
    // Example: "7" naming an open descriptor gives 7, while "7x", "-1" or a closed descriptor
    // gives -1.
    if (ec != std::errc() || end != text.data() + text.size() || fd < 0 || fcntl(fd, F_GETFD) < 0)
        return -1;
    // FD_CLOEXEC keeps this end out of a later reload's child.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

bool CServiceReload::Send(int fd, std::string_view text, const std::vector<int> &fds)
{
    // Oversized text or too many descriptors is refused before anything is sent.
    if (text.size() > kMaxMessage || fds.size() > kFdsPerMessage)
        return false;
    iovec io{const_cast<char *>(text.data()), text.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    std::vector<char> control;
    if (!fds.empty()) {
        control.resize(CMSG_SPACE(sizeof(int) * fds.size()));
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE.
        n = sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // Text with no bytes and some descriptors counts as sent when sendmsg returns 0.
    return n == static_cast<ssize_t>(text.size());
}

bool CServiceReload::Receive(int fd, std::string &text, std::vector<int> &fds, int timeoutMs)
{
    pollfd wait{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&wait, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // A poll result of 0 is the timeout.
    if (ready <= 0)
        return false;
    std::array<char, kMaxMessage> buffer{};
    iovec io{buffer.data(), buffer.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * kFdsPerMessage));
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    ssize_t n;
    do {
        // MSG_CMSG_CLOEXEC marks each received descriptor close-on-exec.
        n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // A return of 0 is the peer's close.
    if (n <= 0)
        return false;
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        // Example: three descriptors give cmsg_len = CMSG_LEN(12), so (12) / 4 = 3.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const std::size_t first = fds.size();
        fds.resize(first + count);
        std::memcpy(fds.data() + first, CMSG_DATA(header), sizeof(int) * count);
    }
    // Descriptors are appended before this check, so a caller that gets false may still find new
    // entries in fds.
    if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0)
        return false;
    text.assign(buffer.data(), static_cast<std::size_t>(n));
    return true;
}
