// What /proc says of another process, for tests that run the real program:
// whether it ended, how many descriptors it holds, its resident memory.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

namespace processprobe {

// The whole of a small file, empty when it cannot be read.
inline std::string ReadWhole(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Ended: no such process, or a zombie that nobody here reaps.
inline bool Gone(pid_t pid)
{
    const std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Open descriptors, -1 when the process cannot be read.
inline int OpenDescriptors(pid_t pid)
{
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (readdir(dir) != nullptr)
        ++count;
    closedir(dir);
    return count - 2; // "." and ".."
}

// VmRSS in kB, -1 when unknown.
inline long ResidentKb(pid_t pid)
{
    const std::string status = ReadWhole("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

} // namespace processprobe
