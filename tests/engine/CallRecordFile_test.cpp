// Several writers of one record file, as the workers of one server are:
// each opens the path itself and appends on its own. Their lines must come
// out whole and apart, also where a line is longer than a pipe takes at
// once (a FIFO read by a slow log shipper, a record with a long Call-ID).
#include "engine/CallRecordFile.h"
#include "mock/JsonCheck.h"
#include "mock/TestLoop.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

namespace {

// A record whose line is 1.5 to 7.5 KiB, mostly beyond what a pipe writes
// whole (PIPE_BUF, 4096): each of the Call-ID's control bytes is written as
// \u0001. The lengths vary, so that the pipe's room ends in mid-line.
CCallRecord LongRecord(char writer, int index)
{
    CCallRecord record;
    const std::size_t controls = 50 + static_cast<std::size_t>(index) * 397 % 1000;
    record.callId = std::string(1, writer) + "-" + std::to_string(index) + "-" + std::string(controls, '\x01');
    record.user = "alice";
    record.reason = CallEnd::Bye;
    return record;
}

TEST(CallRecordFile, TwoWritersOfOneFifoNeverInterleaveTheirLines)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath("calls.fifo").toStdString();
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The reader first: a writer's non-blocking open of a FIFO needs one.
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    constexpr int kRecords = 30; // each: over 100 KiB, more than the pipe holds
    CCallRecordFile first;
    CCallRecordFile second;
    ASSERT_EQ(first.Open(path), 0);
    ASSERT_EQ(second.Open(path), 0);
    // A slow reader: a little at each turn of the loop, so the pipe fills
    // and the writers take turns at the room it frees.
    std::string text;
    const auto read = [&] {
        std::array<char, 1500> buffer;
        const ssize_t n = ::read(reader, buffer.data(), buffer.size());
        if (n > 0)
            text.append(buffer.data(), static_cast<size_t>(n));
        return n > 0;
    };
    // The second starts while the first waits for room in the middle of a
    // line, as two workers' calls end at about the same time.
    for (int i = 0; i < kRecords; ++i)
        first.Write(LongRecord('A', i));
    CTestLoop::PumpUntil([&] { return !read() && false; }, std::chrono::milliseconds(50));
    for (int i = 0; i < kRecords; ++i)
        second.Write(LongRecord('B', i));
    const bool drained = CTestLoop::PumpUntil([&] { return !read() && first.Waiting() == 0 && second.Waiting() == 0; },
                                              std::chrono::seconds(20));
    close(reader);
    EXPECT_TRUE(drained);

    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "a line without its end";
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 2u * kRecords);
    std::array<int, 2> next{0, 0}; // each writer's lines come in its order
    for (const std::string &line : lines) {
        ASSERT_TRUE(CJsonCheck::IsOneValue(line)) << line.substr(0, 200);
        const size_t at = line.find("\"call_id\":\"") + 11;
        const int writer = line[at] == 'A' ? 0 : 1;
        EXPECT_EQ(line.substr(at, line.find('-', at + 2) - at),
                  std::string(1, "AB"[writer]) + "-" + std::to_string(next[writer]++));
    }
    EXPECT_EQ(first.Written(), static_cast<uint64_t>(kRecords));
    EXPECT_EQ(second.Written(), static_cast<uint64_t>(kRecords));
}

} // namespace
