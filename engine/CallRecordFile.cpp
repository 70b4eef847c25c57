// The call record file's queue and its non-blocking appends.
#include "engine/CallRecordFile.h"

#include "records/CallRecordJson.h"

#include <QCoreApplication>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {
constexpr int kFileMode = 0640;
// A file that would not take a line (EAGAIN) is tried again after this long.
constexpr int kRetryMs = 100;
// A line another writer of the file is in the middle of is waited for this long.
constexpr int kLockRetryMs = 10;
} // namespace

CCallRecordFile::CCallRecordFile() = default;

CCallRecordFile::~CCallRecordFile()
{
    Close();
}

void CCallRecordFile::Close()
{
    // Closing drops the lock with the descriptor.
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    locked_ = false;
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

// Writers of one file (the workers of a server, each with its own opening)
// keep their lines apart by an exclusive flock held from a line's first
// byte to its last. A line written by one write() would be whole anyway on
// a local file opened O_APPEND, but a pipe takes at most PIPE_BUF bytes
// (4096) at once and a record can be 12 KiB; a full disk or a FIFO read
// slowly leaves a line half written, and its rest must follow before anyone
// else's bytes. The lock is only ever tried (LOCK_NB): the engine never
// waits for it. A file that cannot be locked at all is written as it was.
bool CCallRecordFile::LockLine()
{
    if (locked_)
        return true;
    int result;
    do
        result = flock(fd_, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0 && errno == EWOULDBLOCK)
        return false;
    locked_ = result == 0;
    return true;
}

void CCallRecordFile::UnlockLine()
{
    if (locked_)
        flock(fd_, LOCK_UN);
    locked_ = false;
}

void CCallRecordFile::WriteSome(std::size_t most)
{
    int retryMs = -1;
    while (fd_ >= 0 && most > 0 && !lines_.empty()) {
        if (!LockLine()) {
            retryMs = kLockRetryMs;
            break;
        }
        const std::string &line = lines_.front();
        const ssize_t n = write(fd_, line.data() + offset_, line.size() - offset_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Nothing of this line written yet: others may go first.
            if (offset_ == 0)
                UnlockLine();
            retryMs = kRetryMs;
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
        UnlockLine();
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
        drain_->start(std::max(retryMs, 0));
}
