// Base of every relay socket: the relay's advertised address and port, and its
// UDP socket, whose "data waiting" reaches OnReceive on the engine thread.
#pragma once

#include "net/UdpSocket.h"

#include <string>

class CSocketWndRTP {
public:
    CSocketWndRTP() = default;
    virtual ~CSocketWndRTP();
    CSocketWndRTP(const CSocketWndRTP &) = delete;
    CSocketWndRTP &operator=(const CSocketWndRTP &) = delete;

    // Readiness for this relay's socket: does nothing here.
    virtual void OnReceive() {}

    std::string relayIp; // dotted-quad text written into SDP sent to users
    int relayPort = 0;   // bound UDP port; 0 while no port is open
    // The IP TOS byte of what the open socket sends (see CUdpSocket::SetTos).
    bool SetTos(int tos) { return socket_.SetTos(tos); }

protected:
    // Binds every interface at port, non-blocking, with its readiness routed
    // to OnReceive: 1, or 0 with nothing left open. Closes any earlier socket.
    int CreateSocketWnd(int port);
    // Takes over fd, a bound socket handed over by a reload: 1, or 0 with fd
    // closed.
    int AdoptSocketWnd(int fd);
    // Closes the socket; safe when there is none, and from inside OnReceive.
    void DestroySocketWnd();

    CUdpSocket socket_;
};
