// The call record file: one JSON line per ended call, appended without ever
// stopping the engine. Lines wait in a bounded queue and are written by
// non-blocking appends, a few at a time from the event loop; lines that find
// the queue full are lost and counted. Several writers of one file (a
// server's workers) never interleave their lines, even in a pipe or where a
// line goes in pieces. Engine thread only.
#pragma once

#include "records/CallRecord.h"

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

class QTimer;

class CCallRecordFile : public QObject {
public:
    // Waiting lines: each is at most CCallRecordJson::kMaxLineBytes, so the
    // queue holds at most about 12 MiB however fast calls end.
    static constexpr std::size_t kMaxWaiting = 1024;
    // Lines written in one pass of the event loop, so a backlog never holds
    // the engine for long.
    static constexpr std::size_t kLinesPerPass = 64;

    CCallRecordFile();
    ~CCallRecordFile() override;
    CCallRecordFile(const CCallRecordFile &) = delete;
    CCallRecordFile &operator=(const CCallRecordFile &) = delete;

    // Appends to path from now on ("" switches records off and drops what
    // waits). The file is opened at once: 0, or the errno of the failed
    // opening (records then wait and are tried again at Reopen).
    int Open(const std::string &path);
    // Closes and opens the same path again (SIGHUP, after a log rotation):
    // 0 or errno as Open.
    int Reopen();
    bool IsOn() const { return !path_.empty(); }
    const std::string &Path() const { return path_; }

    // Queues the record's line (nothing when off) and writes what it can now.
    void Write(const CCallRecord &record);

    std::size_t Waiting() const { return lines_.size(); }
    uint64_t Written() const { return written_; }
    uint64_t Lost() const { return lost_; }          // to a full queue
    uint64_t WriteErrors() const { return errors_; } // lines a failed write lost

    // Writes what waits now, as the event loop would (tests, and the clean stop).
    void Flush();

private:
    void WriteSome(std::size_t most);
    // True once this writer holds the file for a line (or the file takes no
    // locks); false while another writer is in the middle of one.
    bool LockLine();
    void UnlockLine();
    void Close();

    std::string path_;
    int fd_ = -1;
    std::deque<std::string> lines_;
    std::size_t offset_ = 0; // bytes of lines_.front() already written
    bool locked_ = false;    // this writer holds the file's flock for lines_.front()
    uint64_t written_ = 0;
    uint64_t lost_ = 0;
    uint64_t errors_ = 0;
    std::unique_ptr<QTimer> drain_;
};
