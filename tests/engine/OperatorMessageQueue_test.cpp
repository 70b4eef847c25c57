// Operator messages towards a stderr that nobody reads: nothing blocks, the
// queue stays bounded, repeats fold into a count, and what waited is written
// (with the count of what was lost) once the reader comes back.
#include "engine/OperatorMessageQueue.h"

#include "mock/TestLoop.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

class FullPipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        // Fill the pipe to the brim through a non-blocking duplicate, the way
        // a stalled reader leaves it; the queue itself writes to a blocking end.
        const int filler = fcntl(fds[1], F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(filler, 0);
        ASSERT_EQ(fcntl(filler, F_SETFL, O_NONBLOCK), 0);
        const std::string chunk(4096, 'f');
        while (write(filler, chunk.data(), chunk.size()) > 0) {
        }
        close(filler);
    }
    void TearDown() override
    {
        close(fds[0]);
        close(fds[1]);
    }

    // Everything the pipe holds now, without blocking.
    std::string Drain() const
    {
        std::string all;
        const int flags = fcntl(fds[0], F_GETFL);
        fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
        char buffer[65536];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            all.append(buffer, static_cast<size_t>(n));
        fcntl(fds[0], F_SETFL, flags);
        return all;
    }

    int fds[2] = {-1, -1};
};

TEST_F(FullPipe, MessagesWaitBoundedAndAreWrittenWhenTheReaderReturns)
{
    COperatorMessageQueue queue(fds[1]);
    const size_t extra = 10;
    for (size_t i = 0; i < COperatorMessageQueue::kMaxLines + extra; ++i)
        queue.Post("Caption", "message " + std::to_string(i)); // returns at once: the pipe is full
    EXPECT_EQ(queue.Waiting(), COperatorMessageQueue::kMaxLines);
    EXPECT_EQ(queue.Lost(), extra);

    std::string written = Drain(); // the reader comes back
    ASSERT_TRUE(CTestLoop::PumpUntil([&] {
        written += Drain();
        return queue.Waiting() == 0 && written.find("were lost") != std::string::npos;
    }));
    EXPECT_NE(written.find("Caption: message 0\n"), std::string::npos);
    EXPECT_NE(written.find("Caption: message 255\n"), std::string::npos);
    EXPECT_EQ(written.find("Caption: message 256\n"), std::string::npos);
    EXPECT_NE(written.find("10 operator messages were lost while stderr was full\n"), std::string::npos);
}

TEST_F(FullPipe, RepeatsWithinASecondFoldIntoOneCountedLine)
{
    Drain();
    COperatorMessageQueue queue(fds[1]);
    for (int i = 0; i < 100; ++i)
        queue.Post("Quorvel Error", "CSocketRTP::OpenSocket");
    queue.Post("Other", "news");
    std::string written;
    ASSERT_TRUE(CTestLoop::PumpUntil([&] {
        written += Drain();
        return written.find("Other: news\n") != std::string::npos;
    }));
    EXPECT_EQ(written, "Quorvel Error: CSocketRTP::OpenSocket\n"
                       "Quorvel Error: CSocketRTP::OpenSocket (repeated 99 more times)\n"
                       "Other: news\n");
}

} // namespace
