#include "headless/ServiceLog.h"

#include "engine/OperatorMessageQueue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// JOURNAL_STREAM is "DEVICE:INODE" of the stream systemd connected; a child
// that inherited the variable but writes elsewhere must not get prefixes.
bool StderrIsJournalStream()
{
    const char *stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr || *stream == '\0')
        return false;
    uintmax_t device = 0;
    uintmax_t inode = 0;
    int consumed = 0;
    if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &consumed) != 2 || stream[consumed] != '\0')
        return false;
    struct stat info {};
    if (fstat(STDERR_FILENO, &info) != 0)
        return false;
    return static_cast<uintmax_t>(info.st_dev) == device && static_cast<uintmax_t>(info.st_ino) == inode;
}

} // namespace

bool CServiceLog::ToJournal()
{
    static const bool toJournal = StderrIsJournalStream();
    return toJournal;
}

void CServiceLog::Write(LogPriority priority, std::string_view text)
{
    std::string lines;
    const std::string prefix = ToJournal() ? Prefix(priority) : std::string();
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines += prefix;
        lines += text.substr(0, end);
        lines += '\n';
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    // Through the engine's queue: a stderr that nobody reads delays or loses
    // lines but never stops the tunnel.
    COperatorMessageQueue::Instance().PostLines(std::move(lines));
}

std::string CServiceLog::Prefix(LogPriority priority)
{
    std::string prefix(1, '<');
    prefix.append(std::to_string(static_cast<int>(priority))).push_back('>');
    return prefix;
}
