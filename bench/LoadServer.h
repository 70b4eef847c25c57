// The tunnel server a load run measures, as a process of its own (headless,
// on loopback): the arguments every run starts it with, its start and stop,
// and the SIP envelope the run's users wrap their requests in.
#pragma once

#include "crypt/SipEnvelope.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

extern char **environ;

namespace loadserver {

// text in a SIP envelope, as a tunnel user sends it. The view holds until
// the next call (the runs are one thread).
inline std::string_view Wrap(std::string_view text)
{
    static const CSipEnvelope crypt;
    static std::vector<char> out(CSipEnvelope::kWorkArea);
    int length = 0;
    crypt.EncryptData(text.data(), static_cast<int>(text.size()), out.data(), length);
    return {out.data(), static_cast<std::size_t>(length)};
}

// What every run gives the server at path: headless, the Listen Port at
// 127.0.0.1:listenPort, the SIP server at 127.0.0.1:remotePort. A run
// appends its own options.
inline std::vector<std::string> ServerArguments(const std::string &path, int listenPort, int remotePort)
{
    return {path,
            "--headless",
            "--listen-ip=127.0.0.1",
            "--listen-port=" + std::to_string(listenPort),
            "--remote-ip=127.0.0.1",
            "--remote-port=" + std::to_string(remotePort)};
}

// Starts args[0] with args and this process's environment, its output
// where actions send it; its pid, or -1 when it cannot be started.
inline pid_t Spawn(const std::vector<std::string> &args, const posix_spawn_file_actions_t &actions)
{
    std::vector<std::string> copies = args;
    std::vector<char *> argv;
    for (std::string &arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// A server whose standard output is read until it says RUNNING (its
// standard error is kept, or sent to /dev/null when quiet); stopped with
// SIGTERM and waited for when this goes.
struct ServerProcess {
    pid_t pid = -1;
    int out = -1; // its standard output, held open (never read after the start)

    ServerProcess() = default;
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // False when it cannot be started or has not said RUNNING within timeout.
    bool Start(const std::vector<std::string> &args, bool quiet = false,
               std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        if (quiet)
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid = Spawn(args, actions);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        out = pipeFds[0];
        if (pid < 0)
            return false;
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (said.find("RUNNING") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char chunk[256];
                const ssize_t n = read(out, chunk, sizeof chunk);
                if (n <= 0)
                    return false;
                said.append(chunk, static_cast<std::size_t>(n));
            }
        }
        return said.find("RUNNING") != std::string::npos;
    }

    ~ServerProcess()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }
};

} // namespace loadserver
