// A reload asked from outside, with its outcome: `sip-tunnel-server --reload
// PID` (the unit's ExecReload) signals the serving process and waits until it
// says how the reload ended, so that `systemctl reload` fails when the reload
// did. A bare `kill -USR2` still reloads; nobody then hears the outcome.
//
// The word goes over an abstract unix datagram socket named after the
// serving process's pid, which the requester binds before it signals: a
// second requester finds the name taken and says so, and the requester takes
// the word only from that pid (the kernel's credentials, not the text).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

class CReloadRequest {
public:
    // How long a requester waits at most: the two steps of a reload with
    // their own time limits, for every worker of a large machine, within
    // systemd's default time for a reload command (90 s).
    static constexpr std::chrono::seconds kWait{85};
    // Longest outcome text sent or taken.
    static constexpr std::size_t kMaxText = 1024;

    enum class Outcome {
        Served, // the new program serves; text says what it took over
        Failed, // the reload failed and the old process serves on; text says why
        Unknown // no word: the process is gone, not ours to signal, or silent; text says which
    };

    // The requester's side: signals pid with SIGUSR2 and waits up to wait for
    // its word. Blocks the caller (a command line tool, never the engine).
    static Outcome Ask(pid_t pid, std::chrono::milliseconds wait, std::string &text);

    // The serving side: tells the requester waiting on this process, if any,
    // how the reload ended. Never blocks; without a requester nothing happens.
    static void Tell(bool served, std::string_view text);

    // The abstract name a requester of pid binds (without its leading 0 byte).
    static std::string NameOf(pid_t pid);
};
