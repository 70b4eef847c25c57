/*
 * Loads the headless config file. Read opens the path without blocking, accepts only a regular
 * file, reads it whole up to kMaxBytes and hands the text to Parse. Parse walks the text line by
 * line, skipping blank lines, comment lines and the [General] header. It passes each Name = value
 * pair to CServerSettings::Set and stops at the first bad line with an error that names the file
 * and the line. A bitset indexed by the setting's position in CServerSettings::Settings() catches
 * a name given twice.
 */
#include "settings/ConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <cstring>

namespace {

// Drops spaces, tabs and carriage returns at both ends, so CRLF lines parse like LF lines, and an
// all-blank line gives an empty view. For " a\r", first is 1 and the last non-blank is also 1,
// which gives a length of 1.
std::string_view Trim(std::string_view text)
{
    constexpr std::string_view kBlanks = " \t\r";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

} // namespace

bool CConfigFile::Read(const std::string &path, CServerSettings &settings, std::string &error)
{
    // Opened without blocking, so a FIFO or a device named by mistake is
    // refused instead of hanging the start.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = path + ": cannot read: " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        error = path + ": cannot read: not a regular file";
        return false;
    }
    std::string text;
    std::array<char, 4096> chunk;
    ssize_t n = 0;
    // The loop stops as soon as text passes kMaxBytes, so an over-large file is read at most one
    // 4096-byte chunk past the limit before it is refused. A read interrupted by EINTR is retried.
    while (text.size() <= kMaxBytes && (n = read(fd, chunk.data(), chunk.size())) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = path + ": cannot read: " + std::strerror(errno);
            close(fd);
            return false;
        }
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    if (text.size() > kMaxBytes) {
        error = path + ": cannot read: larger than " + std::to_string(kMaxBytes) + " bytes";
        return false;
    }
    return Parse(text, path, settings, error);
}

bool CConfigFile::Parse(std::string_view text, const std::string &path, CServerSettings &settings, std::string &error)
{
    std::bitset<CServerSettings::kSettingCount> seen;
    int lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        // The last line may lack a newline. find then gives npos, which is clamped to the text's
        // size, and remove_prefix is clamped the same way so that the loop ends.
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = Trim(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::string where = path + ":" + std::to_string(lineNumber) + ": ";

        if (line.empty() || line.front() == '#' || line.front() == ';' || line == "[General]")
            continue;
        if (line.find('\0') != std::string_view::npos) {
            error = where + "a NUL byte";
            return false;
        }
        if (line.front() == '[') {
            error = where + "unknown section " + std::string(line) + " (only [General])";
            return false;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            error = where + "not Name = value";
            return false;
        }
        const std::string_view name = Trim(line.substr(0, equals));
        const CServerSettings::Setting *setting = CServerSettings::FindName(name);
        if (setting == nullptr) {
            error = where + "unknown setting \"" + std::string(name) + "\"";
            return false;
        }
        // FindName returns a pointer into the Settings() array, so the pointer difference is the
        // setting's index and selects its bit in seen.
        const auto index = static_cast<std::size_t>(setting - CServerSettings::Settings().data());
        if (seen.test(index)) {
            error = where + std::string(name) + " is set twice";
            return false;
        }
        seen.set(index);
        std::string why;
        if (!settings.Set(*setting, Trim(line.substr(equals + 1)), why)) {
            error = where + std::string(name) + ": " + why;
            return false;
        }
    }
    return true;
}
