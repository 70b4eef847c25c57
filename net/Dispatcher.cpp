/*
 * Runs the readiness handlers of the engine's sockets from one epoll instance, whose own
 * descriptor a Qt socket notifier watches. Watch files each descriptor under a token that joins a
 * registration count to the descriptor. DispatchReady and RunAgain look each token up again just
 * before calling its handler, so an event for a closed or reused descriptor reaches nothing. Every
 * batch of handlers runs between BeginTurn and EndTurn of the send queue. CallAgain queues tokens
 * for a single-shot zero-interval timer, and SetPaused switches off both the notifier and that
 * timer.
 */
#include "net/Dispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <array>
#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

CDispatcher &CDispatcher::Instance()
{
    // Owned by the application object so that it outlives every socket that
    // the engine's globals may still hold at exit.
    static CDispatcher *instance = new CDispatcher;
    return *instance;
}

CDispatcher::CDispatcher() : sends_(std::make_unique<CSendQueue>(CSendQueue::MethodFromEnvironment()))
{
    // If this fails, epollFd_ stays negative and no notifier is made, so IsReady is false and
    // Watch refuses every descriptor.
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(epollFd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { DispatchReady(); });
    }
    againTimer_ = std::make_unique<QTimer>();
    againTimer_->setSingleShot(true);
    // Interval 0 runs RunAgain on a later pass of the event loop, not inside the handler that
    // called CallAgain.
    againTimer_->setInterval(0);
    QObject::connect(againTimer_.get(), &QTimer::timeout, this, [this] { RunAgain(); });
}

CDispatcher::~CDispatcher()
{
    // The timer and notifier go first so that no callback runs during teardown; queued sends are
    // flushed before the epoll descriptor closes.
    againTimer_.reset();
    notifier_.reset();
    sends_->Flush();
    if (epollFd_ >= 0)
        close(epollFd_);
}

bool CDispatcher::Watch(int fd, CReadHandler *handler)
{
    if (epollFd_ < 0 || fd < 0 || handler == nullptr)
        return false;
    // Dropping an earlier registration first avoids EEXIST from EPOLL_CTL_ADD, and the old token
    // stops matching.
    Unwatch(fd);
    // Example: the third registration, on fd 7, gives (3 << 32) | 7. The count starts at 1, so no
    // token is 0, the value that means unwatched.
    const uint64_t token = (++registrations_ << 32) | static_cast<uint32_t>(fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = token;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0)
        return false;
    if (static_cast<size_t>(fd) >= byFd_.size())
        byFd_.resize(static_cast<size_t>(fd) + 1);
    byFd_[static_cast<size_t>(fd)] = Entry{handler, token};
    return true;
}

void CDispatcher::Unwatch(int fd)
{
    if (!IsWatched(fd))
        return;
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    // With the token reset to 0, an event already collected for fd in this batch fails Find.
    byFd_[static_cast<size_t>(fd)] = Entry{};
}

bool CDispatcher::IsWatched(int fd) const
{
    return Token(fd) != 0;
}

uint64_t CDispatcher::Token(int fd) const
{
    return fd >= 0 && static_cast<size_t>(fd) < byFd_.size() ? byFd_[static_cast<size_t>(fd)].token : 0;
}

const CDispatcher::Entry *CDispatcher::Find(uint64_t token) const
{
    const size_t fd = static_cast<uint32_t>(token);
    // The low 32 bits pick the slot, but the whole token must match, so a token from an earlier
    // registration of the same fd finds nothing.
    if (token == 0 || fd >= byFd_.size() || byFd_[fd].token != token)
        return nullptr;
    return &byFd_[fd];
}

bool CDispatcher::IsLive(uint64_t token) const
{
    return Find(token) != nullptr;
}

void CDispatcher::CallAgain(int fd)
{
    const uint64_t token = Token(fd);
    if (token == 0)
        return;
    again_.push_back(token);
    againTimer_->start();
}

void CDispatcher::SetPaused(bool paused)
{
    if (notifier_)
        notifier_->setEnabled(!paused);
    if (paused)
        againTimer_->stop();
    else if (!again_.empty())
        againTimer_->start();
}

void CDispatcher::RunAgain()
{
    std::vector<uint64_t> tokens;
    // Swapped out first: a handler that calls CallAgain here fills a fresh list for a later turn,
    // and this loop is not extended.
    tokens.swap(again_);
    sends_->BeginTurn();
    for (const uint64_t token : tokens) {
        // Closed (or closed and reopened) since it asked: nothing to hand on.
        if (const Entry *entry = Find(token))
            entry->handler->OnReadable();
    }
    sends_->EndTurn();
}

int CDispatcher::DispatchReady(int maxEvents)
{
    std::array<epoll_event, 256> events;
    if (maxEvents > static_cast<int>(events.size()))
        maxEvents = static_cast<int>(events.size());
    int n;
    do {
        // Timeout 0 never blocks, and EINTR is retried. Any other error leaves n negative, so no
        // handler runs and 0 is returned.
        n = epoll_wait(epollFd_, events.data(), maxEvents, 0);
    } while (n < 0 && errno == EINTR);
    int ran = 0;
    sends_->BeginTurn();
    for (int i = 0; i < n; ++i) {
        // A handler earlier in this batch may have closed or replaced this
        // socket (even reusing its descriptor number): registration numbers
        // are never reused, so a stale event finds nothing. Copied out:
        // epoll_event is packed, its 64-bit field misaligned.
        const uint64_t registration = events[i].data.u64;
        const Entry *entry = Find(registration);
        if (entry == nullptr)
            continue;
        entry->handler->OnReadable();
        ++ran;
    }
    sends_->EndTurn();
    return ran;
}
