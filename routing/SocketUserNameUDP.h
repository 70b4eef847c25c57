// A user's own UDP socket towards the SIP server: the server meets every user
// at a separate local port of the tunnel. Reads one datagram per readiness and
// hands it to the handler its route list gave it. Owned by the user's route
// record.
#pragma once

#include "net/UdpSocket.h"

#include <cstdint>
#include <functional>

class CSocketUserNameUDP {
public:
    static constexpr int kReceiveBuffer = 8000;            // bytes; datagrams of 8000+ are lost
    static constexpr int kMaxReceive = kReceiveBuffer - 1; // room for the NUL that follows
    // Upper bound on the datagrams handed on while closing: more than a
    // default kernel receive buffer can hold, so in practice "all of them",
    // yet a peer that keeps sending cannot hold the close up.
    static constexpr int kMaxDrainOnClose = 512;
    // Datagrams handed on per readiness: one, as a user's socket hears one
    // answer at a time; more waiting bring another readiness.
    static constexpr int kMaxPerWakeup = 1;

    // Where a received datagram goes: data[length] is a NUL byte; localPort
    // is the receiving socket's own port (host order).
    using DatagramHandler =
        std::function<void(const char *data, int length, uint32_t ip, unsigned port, int localPort)>;

    CSocketUserNameUDP() = default;
    virtual ~CSocketUserNameUDP();
    CSocketUserNameUDP(const CSocketUserNameUDP &) = delete;
    CSocketUserNameUDP &operator=(const CSocketUserNameUDP &) = delete;

    void SetHandler(DatagramHandler handler) { handler_ = std::move(handler); }
    // Binds any local address at port (0: the system chooses), non-blocking,
    // watched by the dispatcher. true on success; an open socket is closed first.
    bool OpenSocket(unsigned port);
    // Takes over fd, a bound UDP socket handed over by a reload. False, with
    // fd closed, when it cannot be watched.
    bool Adopt(int fd);
    int Descriptor() const { return socket_.Descriptor(); }
    // Hands what is already waiting on, then closes. Always 0.
    int CloseSocket();
    // One datagram; the result is not examined by anyone (lost when refused).
    // ip 0 (an unresolved server) sends nothing rather than reach this host.
    void SendTo(const char *data, int length, uint32_t ip, unsigned port);
    // One datagram of at most size bytes: its length, or -1 (errno EMSGSIZE
    // when an empty or longer datagram was consumed and lost). ip in network
    // order, port in host order; both untouched on -1.
    int ReceiveFrom(char *buffer, int size, uint32_t &ip, unsigned &port);
    // Reads one datagram and hands it on.
    void OnReceive();
    // Handles what is waiting now, at most kMaxDrainOnClose datagrams.
    void DrainNotifications();
    // The errno of the last OpenSocket that failed (see CUdpSocket::OpenError).
    int OpenError() const { return socket_.OpenError(); }
    // The bound local port in host order, 0 when not open (for tests and tools).
    int LocalPort() const { return socket_.LocalPort(); }
    bool IsOpen() const { return socket_.IsOpen(); }
    // The IP TOS byte of what the open socket sends (see CUdpSocket::SetTos).
    bool SetTos(int tos) { return socket_.SetTos(tos); }

protected:
    // Hands a received datagram to the handler, if any.
    virtual void HandOn(const char *data, int length, uint32_t ip, unsigned port);

private:
    // Hands one datagram read from the socket on, unless it was skipped.
    CUdpSocket::Next Hand(const CDatagram &datagram);

    CUdpSocket socket_;
    DatagramHandler handler_;
};
