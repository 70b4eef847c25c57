/*
 * Replaces the running server process with the operator console program that sits in the same
 * directory, passing on the caller's arguments. The directory comes from /proc/self/exe. When it
 * cannot be found, or execv fails, a message on stderr points at --headless and the call returns
 * 1.
 */
#include "programs/server/ConsoleLauncher.h"

#include "settings/ProductInfo.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
// The directory of the running program, from the kernel rather than argv[0]
// (which a caller sets as it likes). Empty when /proc is not mounted.
std::string OwnDirectory()
{
    std::string path(PATH_MAX, '\0');
    // readlink writes no terminating NUL and returns the length. A result that fills the whole
    // buffer may be cut short, so it counts as failure.
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<size_t>(length) >= path.size())
        return {};
    path.resize(static_cast<size_t>(length));
    // "/usr/bin/sip-tunnel-server" gives "/usr/bin".
    return path.substr(0, path.rfind('/'));
}
} // namespace

int CConsoleLauncher::Exec(int argc, char **argv)
{
    const std::string directory = OwnDirectory();
    if (directory.empty()) {
        std::fprintf(stderr,
                     "%s: cannot find the operator console: /proc/self/exe: %s; run with --headless (see --help)\n",
                     ProductInfo::kProgram, std::strerror(errno));
        return 1;
    }
    const std::string console = directory + '/' + kConsoleProgram;
    std::vector<char *> args;
    // argv[0] becomes the console's path and the other arguments pass unchanged; execv needs the
    // list ended by a null pointer.
    args.push_back(const_cast<char *>(console.c_str()));
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(console.c_str(), args.data());

    // Saved at once, as the fprintf calls that follow may change errno.
    const int error = errno;
    if (error == ENOENT)
        std::fprintf(stderr,
                     "%s: the operator console is not installed (%s); install the package %s for the window, "
                     "or run with --headless on a server (see --help)\n",
                     ProductInfo::kProgram, console.c_str(), kConsoleProgram);
    else
        std::fprintf(stderr,
                     "%s: cannot start the operator console %s: %s; run with --headless on a server (see --help)\n",
                     ProductInfo::kProgram, console.c_str(), std::strerror(error));
    return 1;
}
