#include "engine/OperatorMessageQueue.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <unistd.h>

#include <cerrno>

COperatorMessageQueue::COperatorMessageQueue(int fd) : fd_(fd) {}

COperatorMessageQueue::~COperatorMessageQueue() = default;

COperatorMessageQueue &COperatorMessageQueue::Instance()
{
    // Never destroyed: messages may be posted while statics are torn down.
    static auto *queue = new COperatorMessageQueue;
    return *queue;
}

void COperatorMessageQueue::Post(const std::string &caption, const std::string &text)
{
    const std::string key = caption + ": " + text;
    const auto now = std::chrono::steady_clock::now();
    if (key == lastKey_ && now - lastAt_ < kFoldWindow) {
        // A flood of one message (a port per new call, say) costs a count,
        // not a line per event; the count is written when the window ends.
        ++repeats_;
        if (!foldTimer_ && QCoreApplication::instance() != nullptr) {
            foldTimer_ = std::make_unique<QTimer>();
            foldTimer_->setSingleShot(true);
            connect(foldTimer_.get(), &QTimer::timeout, this, [this] { FlushRepeats(); });
        }
        if (foldTimer_ && !foldTimer_->isActive())
            foldTimer_->start(kFoldWindow);
        return;
    }
    FlushRepeats();
    lastKey_ = key;
    lastAt_ = now;
    Enqueue(key);
    WriteWaiting();
}

void COperatorMessageQueue::PostLines(std::string lines)
{
    FlushRepeats();
    if (lines_.size() >= kMaxLines) {
        ++lost_;
        return;
    }
    lines_.push_back(std::move(lines));
    WriteWaiting();
}

void COperatorMessageQueue::FlushRepeats()
{
    if (repeats_ == 0)
        return;
    Enqueue(lastKey_ + " (repeated " + std::to_string(repeats_) + " more times)");
    repeats_ = 0;
    lastAt_ = std::chrono::steady_clock::now();
    WriteWaiting();
}

void COperatorMessageQueue::Enqueue(std::string line)
{
    if (lines_.size() >= kMaxLines) {
        ++lost_;
        return;
    }
    if (line.size() > kMaxLineBytes)
        line.resize(kMaxLineBytes);
    lines_.push_back(prefix_ + line + '\n');
}

bool COperatorMessageQueue::CanWriteNow() const
{
    pollfd out{fd_, POLLOUT, 0};
    return poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0;
}

void COperatorMessageQueue::WriteWaiting()
{
    while (!lines_.empty() && CanWriteNow()) {
        const std::string &line = lines_.front();
        ssize_t written;
        do {
            written = write(fd_, line.data(), line.size());
        } while (written < 0 && errno == EINTR);
        // A reader gone for good (EPIPE, a closed descriptor) loses the line;
        // a short write cannot happen on a pipe with room for a whole line.
        lines_.pop_front();
        if (lines_.empty() && lost_ > lostReported_) {
            const uint64_t lostNow = lost_ - lostReported_;
            lostReported_ = lost_;
            lines_.push_back(prefix_ + std::to_string(lostNow) +
                             " operator messages were lost while stderr was full\n");
        }
    }
    UpdateNotifier();
}

void COperatorMessageQueue::UpdateNotifier()
{
    if (QCoreApplication::instance() == nullptr)
        return;
    if (!writable_) {
        writable_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
        connect(writable_.get(), &QSocketNotifier::activated, this, [this] { WriteWaiting(); });
    }
    // Watching a writable descriptor with nothing to write would spin the loop.
    writable_->setEnabled(!lines_.empty());
}
