// Deadline-bounded waits on the real Qt event loop for network tests, and a
// free UDP port for servers that cannot bind port 0 themselves.
#pragma once

#include <chrono>
#include <functional>

class CTestLoop {
public:
    static constexpr std::chrono::milliseconds kDefaultWait{3000};

    // Runs the event loop until done() is true or wait has passed; returns
    // done()'s last value. Never blocks longer than about a millisecond at once.
    static bool PumpUntil(const std::function<bool()> &done, std::chrono::milliseconds wait = kDefaultWait);
    // Runs the event loop for the whole period (to show that nothing comes).
    static void PumpFor(std::chrono::milliseconds period);
    // A UDP port on which nothing was bound a moment ago (probe bound to 0,
    // read, closed). 0 when no socket could be made.
    static int FreeUdpPort();
    // True when a UDP socket on every address could take port just now: a
    // probe that binds it and lets go. Anything holding the port on any
    // address (a relay on all of them, a peer on 127.0.0.1) makes it false.
    static bool IsUdpPortFree(int port);
    // An even port p such that p .. p+count-1 were all free a moment ago, below
    // the kernel's ephemeral range so that no probe elsewhere hands them out
    // (SIPp's media ports take p and the ports above it). 0 when none found.
    static int FreeUdpPortRange(int count);
};
