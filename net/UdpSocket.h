// A non-blocking IPv4 UDP socket with one owner, watched by the process's
// dispatcher: bind, read one datagram or several with one system call, send
// through the dispatcher's send queue. While open, its port is in the
// process's CBoundPorts.
#pragma once

#include "net/Dispatcher.h"

#include <cstdint>
#include <functional>

// One datagram handed to a ReceiveEach visitor.
struct CDatagram {
    char *data = nullptr; // data[length] is a NUL byte; null when skipped
    int length = 0;       // 1..maxDatagram, or CUdpSocket::kSkipped
    uint32_t ip = 0;      // sender, network order; 0 when skipped
    int port = 0;         // sender, host order; 0 when skipped
};

class CUdpSocket : public CReadHandler {
public:
    // What ReceiveFrom reports besides a datagram's length.
    static constexpr int kNothingLeft = -1;         // queue empty (or a receive error): end of this wakeup
    static constexpr int kSkipped = 0;              // an empty or oversized datagram was consumed and dropped
    static constexpr int kMaxBatchDatagram = 64000; // largest maxDatagram of ReceiveEach
    static constexpr int kBatchSlots = 32;          // datagrams read by one recvmmsg

    // How ReceiveEach reads when more than one datagram is wanted. Always: a
    // recvmmsg every time. WhenQueued: for a socket that mostly finds one
    // datagram per readiness, where a batch read costs more than a recvfrom
    // (it asks the queue once more and finds it empty): it reads one at a
    // time, tries a batch every kProbeEvery readinesses, and reads in batches
    // for as long as they come back with more than one datagram.
    enum class BatchReads { Always, WhenQueued };
    static constexpr int kProbeEvery = 16;

    // What a visitor of ReceiveEach wants next.
    enum class Next { More, Stop };
    using Visitor = std::function<Next(const CDatagram &)>;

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
    // Always until set; kept across Close and Open.
    void SetBatchReads(BatchReads reads) { batchReads_ = reads; }

    // Reads one datagram into buffer. Returns its length (1..size) with the
    // sender's address (network order) and port (host order) written, or
    // kSkipped / kNothingLeft with both left untouched. A datagram longer than
    // size is never cut: it is consumed and reported as kSkipped.
    int ReceiveFrom(char *buffer, int size, uint32_t &ip, int &port);
    // Hands waiting datagrams to visit, in arrival order and each after the
    // visit of the one before has returned, until visit says Stop, maxCount
    // have been handed, nothing waits (a batch read that came back short
    // counts as that), or the socket was closed during a visit. A datagram
    // longer than maxDatagram (at most kMaxBatchDatagram), or empty, is
    // consumed and handed as kSkipped. Returns how many were handed. Reads
    // up to kBatchSlots with one recvmmsg into the process's batch area when
    // that is free and more than one is wanted (see BatchReads), else one
    // at a time. Datagrams read but not handed (after a Stop) stay with the
    // socket: its next ReceiveEach hands them first, and the dispatcher
    // calls the socket again for them.
    int ReceiveEach(int maxDatagram, int maxCount, const Visitor &visit);
    // Sends one datagram through the dispatcher's queue: at the end of the
    // loop turn when inside one, else at once. A datagram the kernel refuses
    // is lost without a report, unless refused is given: then a datagram that
    // does not leave adds one to *refused (see CSendQueue::Send).
    void SendTo(const char *data, int length, uint32_t ip, int port, uint64_t *refused = nullptr) const;
    // The IP header's TOS byte (DSCP and ECN) of what the socket sends from
    // now on: 0 to kMaxTos, or kTosUntouched to leave the system's. False
    // when the socket is closed, tos is out of range or the kernel refuses.
    static constexpr int kTosUntouched = -1;
    static constexpr int kMaxTos = 255;
    bool SetTos(int tos);
    // Room for one datagram of at most capacity bytes to be sent with
    // SendTo without a copy (see CSendQueue::Reserve).
    static char *SendArea(int capacity);
    // Receive calls made by every socket of the process (recvmmsg and
    // recvfrom, those that found nothing included), and the datagrams they
    // read (the dropped ones included).
    static uint64_t ReceiveCalls();
    static uint64_t DatagramsReceived();

    void OnReadable() override;

private:
    // Enters the bound port in CBoundPorts::OfProcess (undone by Close).
    void EnterPort();

    int fd_ = -1;
    int localPort_ = 0;
    bool portEntered_ = false;
    int openError_ = 0;
    std::function<void()> onReadable_;
    BatchReads batchReads_ = BatchReads::Always;
    bool batchesPay_ = false;  // WhenQueued: the last batch read brought several
    unsigned singleReads_ = 0; // WhenQueued: readinesses read one at a time
};
