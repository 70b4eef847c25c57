// The Listen Port: the server's one UDP endpoint towards the users. Receives
// their enveloped SIP on every IPv4 interface and sends every reply to a user.
// Its readiness is reported through the engine's task window.
#pragma once

#include "net/UdpSocket.h"

#include <cstdint>
#include <string>

class CTaskWnd;

class CSocketListenUDP {
public:
    static constexpr int kBufferSize = 64000;            // receive area, bytes
    static constexpr int kMaxDatagram = kBufferSize - 1; // 63999: room for the NUL
    static constexpr int kMinDatagram = 11;              // 10 bytes or fewer end the draining
    static constexpr int kSocketBuffer = 1000000;        // SO_SNDBUF / SO_RCVBUF, bytes
    static constexpr int kMaxPerWakeup = 4096;           // datagrams drained per readiness

    CSocketListenUDP();
    ~CSocketListenUDP();
    CSocketListenUDP(const CSocketListenUDP &) = delete;
    CSocketListenUDP &operator=(const CSocketListenUDP &) = delete;

    // Binds every IPv4 interface at the low 16 bits of listenPort (listenIp is
    // the advertised address and takes no part) and reports its readiness to
    // window, which must be created. 0 on failure, with nothing left open.
    int OpenSocket(const std::string &listenIp, int listenPort, CTaskWnd &window);
    // The errno of the last OpenSocket that failed (EINVAL for a shared
    // socket of another port); 0 after a success.
    int OpenError() const { return openError_; }
    // From now on OpenSocket takes a copy of fd, a socket already bound at
    // the Listen Port (a worker's share of it), instead of binding its own;
    // listenPort must be that socket's port. fd stays the caller's.
    void UseSharedSocket(int fd) { sharedFd_ = fd; }
    void CloseSocket();
    // Drains every waiting datagram into the intake.
    void OnReceive();
    // One receive of at most size bytes. The byte count, or -1 with ip and port
    // untouched; an empty datagram or one longer than size is consumed and
    // reported as -1.
    int ReceiveFrom(char *buffer, int size, uint32_t &ip, int &port);
    // ip in network order, port in host order. Queued to the end of the loop
    // turn (see CUdpSocket::SendTo).
    void SendTo(const char *data, int length, uint32_t ip, int port);
    // Room for a datagram that SendTo then sends without a copy.
    static char *SendArea(int capacity);

    bool IsOpen() const { return socket_.IsOpen(); }
    // The bound port in host order, 0 when closed.
    int LocalPort() const { return socket_.LocalPort(); }
    int Descriptor() const { return socket_.Descriptor(); }
    // The IP TOS byte of what the open socket sends (see CUdpSocket::SetTos).
    bool SetTos(int tos) { return socket_.SetTos(tos); }

private:
    // One datagram of a wakeup into the intake.
    CUdpSocket::Next Hand(const CDatagram &datagram);

    CUdpSocket socket_;
    int sharedFd_ = -1;
    int openError_ = 0;
};
