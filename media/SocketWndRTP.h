// Base of every relay socket: the relay's advertised address and port, and its
// registration with the engine's readiness dispatch (the stand-in for the
// notification window of the original design).
#pragma once

#include "engine/Dispatcher.h"

#include <string>

class CSocketWndRTP : protected CReadHandler {
public:
    CSocketWndRTP() = default;
    virtual ~CSocketWndRTP();
    CSocketWndRTP(const CSocketWndRTP &) = delete;
    CSocketWndRTP &operator=(const CSocketWndRTP &) = delete;

    // Readiness for this relay's socket: does nothing here.
    virtual void OnReceive() {}

    std::string relayIp;   // dotted-quad text written into SDP sent to users
    int relayPort = 0;     // bound UDP port; 0 until a port is opened

protected:
    // Registers fd with the dispatcher (1) or fails (0).
    int CreateSocketWnd(int fd);
    void DestroySocketWnd();

private:
    void OnReadable() override { OnReceive(); }
    int watchedFd_ = -1;
};
