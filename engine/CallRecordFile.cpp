// The call record file's queue and its non-blocking appends.
#include "engine/CallRecordFile.h"

#include "records/CallRecordJson.h"

#include <QCoreApplication>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr int kFileMode = 0640;
// A file that would not take a line (EAGAIN) is tried again after this long.
constexpr int kRetryMs = 100;
} // namespace

CCallRecordFile::CCallRecordFile() = default;

CCallRecordFile::~CCallRecordFile()
{
    Close();
}

void CCallRecordFile::Close()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

int CCallRecordFile::Open(const std::string &path)
{
    Close();
    path_ = path;
    if (path_.empty()) {
        lines_.clear();
        offset_ = 0;
        return 0;
    }
    return Reopen();
}

int CCallRecordFile::Reopen()
{
    Close();
    if (path_.empty())
        return 0;
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, kFileMode);
    if (fd_ < 0)
        return errno != 0 ? errno : EIO;
    Flush();
    return 0;
}

void CCallRecordFile::Write(const CCallRecord &record)
{
    if (path_.empty())
        return;
    if (lines_.size() >= kMaxWaiting) {
        ++lost_;
        return;
    }
    lines_.push_back(CCallRecordJson::Line(record));
    WriteSome(kLinesPerPass);
}

void CCallRecordFile::Flush()
{
    WriteSome(lines_.size());
}

void CCallRecordFile::WriteSome(std::size_t most)
{
    bool retryLater = false;
    while (fd_ >= 0 && most > 0 && !lines_.empty()) {
        const std::string &line = lines_.front();
        const ssize_t n = write(fd_, line.data() + offset_, line.size() - offset_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            retryLater = true;
            break;
        }
        if (n < 0) {
            // A full disk or a file gone bad: the line is lost and counted,
            // the next one tries again.
            ++errors_;
        } else if (static_cast<std::size_t>(n) < line.size() - offset_) {
            offset_ += static_cast<std::size_t>(n);
            continue;
        } else {
            ++written_;
        }
        lines_.pop_front();
        offset_ = 0;
        --most;
    }
    if (fd_ < 0 || lines_.empty() || QCoreApplication::instance() == nullptr)
        return;
    // The rest goes in later passes of the event loop.
    if (!drain_) {
        drain_ = std::make_unique<QTimer>();
        drain_->setSingleShot(true);
        connect(drain_.get(), &QTimer::timeout, this, [this] { WriteSome(kLinesPerPass); });
    }
    if (!drain_->isActive())
        drain_->start(retryLater ? kRetryMs : 0);
}
