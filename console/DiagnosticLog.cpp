// The diagnostic log: every SIP message passing the tunnel, appended to
// "TunnelServerLog.txt" in the current directory while the switch is on.
//
//   CR LF, label, CR LF, text   (no time stamp, no address, nothing else)
//
// The file is opened and closed per record so the operator may read, move or
// delete it while the server runs.
#include "crypt/DataCrypt.h"

#include "engine/MainObject.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace {

constexpr const char *kLogFile = "TunnelServerLog.txt";
constexpr std::string_view kLineBreak = "\r\n";
constexpr mode_t kLogMode = 0644;

// Writes every part, following short writes; a failure loses the rest of the
// record and nothing else.
void WriteAll(int fd, std::array<iovec, 4> parts)
{
    size_t first = 0;
    while (first < parts.size()) {
        const ssize_t n = writev(fd, &parts[first], static_cast<int>(parts.size() - first));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        auto left = static_cast<size_t>(n);
        while (first < parts.size() && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (first < parts.size()) {
            parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
}

iovec Part(std::string_view bytes)
{
    return {const_cast<char *>(bytes.data()), bytes.size()};
}

} // namespace

void CDataCrypt::WriteLog(std::string_view label, std::string_view text)
{
    if (g_pMainObject == nullptr || g_pMainObject->diagnostic == 0)
        return;
    const int fd = open(kLogFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogMode);
    if (fd < 0)
        return;
    WriteAll(fd, {Part(kLineBreak), Part(label), Part(kLineBreak), Part(text)});
    close(fd);
}
