#include "net/Dispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>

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

CDispatcher::CDispatcher()
{
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(epollFd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { DispatchReady(); });
    }
}

CDispatcher::~CDispatcher()
{
    notifier_.reset();
    if (epollFd_ >= 0)
        close(epollFd_);
}

bool CDispatcher::Watch(int fd, CReadHandler *handler)
{
    if (epollFd_ < 0 || fd < 0 || handler == nullptr)
        return false;
    Unwatch(fd);
    const uint64_t token = nextToken_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = token;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0)
        return false;
    byFd_[fd] = Entry{handler, token};
    fdByToken_[token] = fd;
    return true;
}

void CDispatcher::Unwatch(int fd)
{
    auto it = byFd_.find(fd);
    if (it == byFd_.end())
        return;
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    fdByToken_.erase(it->second.token);
    byFd_.erase(it);
}

bool CDispatcher::IsWatched(int fd) const
{
    return byFd_.count(fd) != 0;
}

int CDispatcher::DispatchReady(int maxEvents)
{
    std::array<epoll_event, 256> events;
    if (maxEvents > static_cast<int>(events.size()))
        maxEvents = static_cast<int>(events.size());
    int n;
    do {
        n = epoll_wait(epollFd_, events.data(), maxEvents, 0);
    } while (n < 0 && errno == EINTR);
    int ran = 0;
    for (int i = 0; i < n; ++i) {
        // A handler earlier in this batch may have closed or replaced this
        // socket (even reusing its descriptor number): tokens are never
        // reused, so a stale event finds nothing.
        auto token = fdByToken_.find(events[i].data.u64);
        if (token == fdByToken_.end())
            continue;
        auto entry = byFd_.find(token->second);
        if (entry == byFd_.end() || entry->second.token != events[i].data.u64)
            continue;
        entry->second.handler->OnReadable();
        ++ran;
    }
    return ran;
}
