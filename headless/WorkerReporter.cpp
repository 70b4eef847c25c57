#include "headless/WorkerReporter.h"

#include "headless/ServiceReload.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

CWorkerReporter::CWorkerReporter(int fd, std::function<CEngineReport()> report) : fd_(fd), report_(std::move(report)) {}

CWorkerReporter::~CWorkerReporter()
{
    writable_.reset();
    notifier_.reset();
    timer_.reset();
    if (fd_ >= 0)
        close(fd_);
}

void CWorkerReporter::Start()
{
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
    timer_ = std::make_unique<QTimer>();
    connect(timer_.get(), &QTimer::timeout, this, [this] { Send(); });
    timer_->start(kPeriodMs);
    Send();
}

void CWorkerReporter::Send()
{
    // The newest counters replace a report still waiting; the engine's loop
    // never waits on its supervisor.
    waitingReport_ = report_();
    reportWaits_ = true;
    if (also_ && next_ >= waiting_.size()) {
        waiting_ = also_();
        next_ = 0;
    }
    SendWaiting();
}

bool CWorkerReporter::SendOne(const void *data, std::size_t size) const
{
    for (;;) {
        const ssize_t n = send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // Sent, or refused for good (the supervisor has gone): done with it.
        return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

void CWorkerReporter::SendWaiting()
{
    // The report first, so that calls in plenty never keep it waiting long
    // enough for the supervisor to think this worker hangs.
    if (reportWaits_ && SendOne(&waitingReport_, sizeof waitingReport_))
        reportWaits_ = false;
    while (!reportWaits_ && next_ < waiting_.size() && SendOne(waiting_[next_].data(), waiting_[next_].size()))
        ++next_;
    if (reportWaits_ || next_ < waiting_.size()) {
        // The supervisor reads behind: the rest goes when the line has room.
        if (!writable_) {
            writable_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
            connect(writable_.get(), &QSocketNotifier::activated, this, [this] { SendWaiting(); });
        }
        writable_->setEnabled(true);
        return;
    }
    waiting_.clear();
    next_ = 0;
    if (writable_)
        writable_->setEnabled(false);
}

void CWorkerReporter::OnReadable()
{
    // End of file or an error means the supervisor has gone (or the line
    // failed): nobody supervises this worker any more.
    std::array<char, 1> byte;
    const ssize_t n = recv(fd_, byte.data(), byte.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        notifier_->setEnabled(false);
        QCoreApplication::quit();
        return;
    }
    // "RELOAD <pid>" with one descriptor; anything else (one too long
    // included) is dropped.
    std::string text;
    std::vector<int> fds;
    const bool received = CServiceReload::Receive(fd_, text, fds, 0);
    const std::string_view request = kReloadRequest;
    pid_t successor = 0;
    const char *end = text.data() + text.size();
    const bool parsed = received && text.starts_with(request) &&
                        std::from_chars(text.data() + request.size(), end, successor).ptr == end && successor > 0;
    if (parsed && fds.size() == 1 && reload_) {
        reload_(successor, fds.front());
        return;
    }
    for (const int fd : fds)
        close(fd);
}
