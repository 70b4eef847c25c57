// Operator messages on stderr that can never stop the engine: lines wait in a
// bounded queue and are written only when stderr can take them at once (a
// full pipe, a paused log shipper or a stopped terminal only delays or loses
// lines). The same message repeated within a second becomes one line with a
// count; lines lost to a full queue are counted and reported once writing
// resumes. Engine thread only.
#pragma once

#include <QObject>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;
class QTimer;

class COperatorMessageQueue : public QObject {
public:
    static constexpr std::size_t kMaxLines = 256;      // waiting lines; more are counted as lost
    static constexpr std::size_t kMaxLineBytes = 1000; // longer lines are cut (a pipe takes them whole)
    static constexpr std::chrono::milliseconds kFoldWindow{1000};

    // Writes to fd (stderr unless a test says otherwise).
    explicit COperatorMessageQueue(int fd = 2);
    ~COperatorMessageQueue() override;

    // The process's queue on stderr, made on first use.
    static COperatorMessageQueue &Instance();

    // Queues "<caption>: <text>" and writes what stderr takes now.
    void Post(const std::string &caption, const std::string &text);
    // Queues text that is already whole lines, each ending in a newline, as
    // it stands (no folding, no prefix), and writes what stderr takes now.
    void PostLines(std::string lines);
    // Text put before every message line (for example a journal priority), "" by default.
    void SetLinePrefix(std::string prefix) { prefix_ = std::move(prefix); }
    std::size_t Waiting() const { return lines_.size(); }
    uint64_t Lost() const { return lost_; }

private:
    void Enqueue(std::string line);
    void FlushRepeats();
    // Writes waiting lines while the descriptor takes them without blocking.
    void WriteWaiting();
    bool CanWriteNow() const;
    void UpdateNotifier();

    int fd_;
    std::string prefix_;
    std::deque<std::string> lines_;
    uint64_t lost_ = 0;
    uint64_t lostReported_ = 0;
    std::string lastKey_;
    std::chrono::steady_clock::time_point lastAt_{};
    uint64_t repeats_ = 0;
    std::unique_ptr<QSocketNotifier> writable_;
    std::unique_ptr<QTimer> foldTimer_;
};
