// Base of every relay socket: the relay's advertised address and port, and the
// registration of its descriptor with the engine's readiness dispatch, through
// which "data waiting" reaches OnReceive on the engine thread.
#pragma once

#include "net/Dispatcher.h"

#include <string>

class CSocketWndRTP : protected CReadHandler {
public:
    CSocketWndRTP() = default;
    virtual ~CSocketWndRTP();
    CSocketWndRTP(const CSocketWndRTP &) = delete;
    CSocketWndRTP &operator=(const CSocketWndRTP &) = delete;

    // Readiness for this relay's socket: does nothing here.
    virtual void OnReceive() {}

    std::string relayIp; // dotted-quad text written into SDP sent to users
    int relayPort = 0;   // bound UDP port; 0 while no port is open

protected:
    // Registers fd with the dispatcher: 1, or 0 when the kernel refuses.
    // Replaces any earlier registration of this object.
    int CreateSocketWnd(int fd);
    // Ends the registration; safe when there is none, and from inside OnReceive.
    void DestroySocketWnd();

private:
    void OnReadable() override { OnReceive(); }
    int watchedFd_ = -1;
};
