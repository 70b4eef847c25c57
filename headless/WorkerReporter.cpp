#include "headless/WorkerReporter.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

CWorkerReporter::CWorkerReporter(int fd, std::function<CEngineReport()> report) : fd_(fd), report_(std::move(report)) {}

CWorkerReporter::~CWorkerReporter()
{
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

void CWorkerReporter::Send() const
{
    // A report the line cannot take now is skipped: the next one carries the
    // same counters, and the engine's loop never waits on its supervisor.
    const CEngineReport report = report_();
    send(fd_, &report, sizeof report, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (also_) {
        const std::string message = also_();
        if (!message.empty())
            send(fd_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

void CWorkerReporter::OnReadable()
{
    // The supervisor sends nothing; readable means it has gone (end of file)
    // or the line failed. Either way nobody supervises this worker any more.
    std::array<char, 1> byte;
    const ssize_t n = recv(fd_, byte.data(), byte.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    notifier_->setEnabled(false);
    QCoreApplication::quit();
}
