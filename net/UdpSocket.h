// A non-blocking IPv4 UDP socket with one owner, watched by the process's
// dispatcher: bind, read one datagram at a time, send one datagram.
#pragma once

#include "net/Dispatcher.h"

#include <cstdint>
#include <functional>

class CUdpSocket : public CReadHandler {
public:
    // What ReceiveFrom reports besides a datagram's length.
    static constexpr int kNothingLeft = -1; // queue empty (or a receive error): end of this wakeup
    static constexpr int kSkipped = 0;      // an empty or oversized datagram was consumed and dropped

    CUdpSocket() = default;
    ~CUdpSocket();
    CUdpSocket(const CUdpSocket &) = delete;
    CUdpSocket &operator=(const CUdpSocket &) = delete;

    // Binds ip (network order; 0 is every interface) and port (host order; 0
    // lets the system choose), sets both kernel buffers to bufferBytes when it
    // is positive, and calls onReadable whenever data waits. False, with
    // nothing left open and OpenError() saying why, when any step fails.
    bool Open(uint32_t ip, int port, int bufferBytes, std::function<void()> onReadable);
    // The errno of the step at which the last Open failed; 0 after a success.
    int OpenError() const { return openError_; }
    // True for the errors that mean the process or the system has no socket
    // to give right now (descriptors, kernel memory, epoll watches), as
    // opposed to a port that is taken or not allowed: another port would
    // fail the same way, and a later try may succeed.
    static bool IsDescriptorShortage(int error);
    // Takes over fd, a UDP socket bound elsewhere (one of a group sharing a
    // port), makes it non-blocking and calls onReadable whenever data waits.
    // False, with fd closed, when it cannot be watched.
    bool Adopt(int fd, std::function<void()> onReadable);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    // The bound port in host order; 0 when closed.
    int LocalPort() const { return localPort_; }
    // The descriptor, -1 when closed (for socket options and tests).
    int Descriptor() const { return fd_; }

    // Reads one datagram into buffer. Returns its length (1..size) with the
    // sender's address (network order) and port (host order) written, or
    // kSkipped / kNothingLeft with both left untouched. A datagram longer than
    // size is never cut: it is consumed and reported as kSkipped.
    int ReceiveFrom(char *buffer, int size, uint32_t &ip, int &port);
    // One sendto; a datagram the kernel refuses is lost without a report.
    void SendTo(const char *data, int length, uint32_t ip, int port) const;

    void OnReadable() override;

private:
    int fd_ = -1;
    int localPort_ = 0;
    int openError_ = 0;
    std::function<void()> onReadable_;
};
