// Datagrams handed to send during one turn of the event loop, given to the
// kernel together at the end of the turn: one io_uring submission for all of
// them (whatever their sockets), or one sendmmsg per run of datagrams from
// the same socket, or, the plain way, one sendto each at once. The method is
// chosen when the queue is made and stays. Order per socket is the order of
// Send. Engine thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class CSendQueue {
public:
    enum class Method { IoUring, SendMmsg, SendTo };

    static constexpr int kMaxQueued = 256;          // datagrams per flush (the ring's size)
    static constexpr int kArenaBytes = 1024 * 1024; // bytes held per flush
    static constexpr int kMaxDatagram = 65507;      // largest UDP payload over IPv4

    // wanted when the kernel grants it; io_uring falls back to sendmmsg when
    // the kernel (or a seccomp filter) refuses a ring. Nothing else can fail.
    explicit CSendQueue(Method wanted);
    ~CSendQueue();
    CSendQueue(const CSendQueue &) = delete;
    CSendQueue &operator=(const CSendQueue &) = delete;

    // The method the environment variable STS_SEND_METHOD names ("io_uring",
    // "sendmmsg" or "sendto"); io_uring when it is unset or names none.
    static Method MethodFromEnvironment();
    static std::string_view MethodName(Method method);

    Method GetMethod() const { return method_; }
    // One line for the operator: the method, and why when it is not the one
    // asked for ("sendmmsg (io_uring refused: Operation not permitted)").
    const std::string &Describe() const { return description_; }

    // A turn holds the queue: Send between BeginTurn and the matching EndTurn
    // queues, elsewhere it sends at once. Turns nest; every EndTurn flushes
    // what all of them queued. Handlers never run the event loop, so a turn
    // never lasts across a wait for events.
    void BeginTurn() { ++turns_; }
    void EndTurn();
    bool InTurn() const { return turns_ > 0; }

    // Room for one datagram of at most capacity bytes (at most kMaxDatagram)
    // in the queue's own memory, so that a datagram written there is queued
    // without a copy. Valid until the next Reserve, Send or Flush; nothing
    // that may open or close a socket (a close flushes) belongs between
    // Reserve and Send.
    char *Reserve(int capacity);
    // Queues length bytes (copied, unless they lie in the reserved room) for
    // fd to send to ip (network order) and port (host order), or sends them
    // now outside a turn. A datagram the kernel refuses is lost without a
    // report, as a sendto's would be, unless refused is given: then every
    // datagram that does not leave (refused by the kernel, or a bad length
    // or port) adds one to *refused, which must live until the next Flush.
    // A length outside 0..kMaxDatagram or a port outside 1..65535 sends nothing.
    void Send(int fd, const char *data, int length, uint32_t ip, int port, uint64_t *refused = nullptr);
    // Hands every queued datagram to the kernel, in order.
    void Flush();
    // A socket that will send through the queue, and the same socket about
    // to close (after a Flush). With io_uring its descriptor is registered
    // with the ring, which then need not look it up for every datagram;
    // without, or when the kernel refuses, nothing changes.
    void Adopt(int fd);
    void Forget(int fd);
    // True while fd is registered with the ring.
    bool IsRegistered(int fd) const;
    int Queued() const { return count_; }

    // Kernel calls made to send since the queue was made (submissions,
    // sendmmsg and sendto calls), and the datagrams they carried.
    uint64_t SendCalls() const { return sendCalls_; }
    uint64_t DatagramsSent() const { return datagramsSent_; }

private:
    struct Batch;
    struct Ring;

    void SendNow(int fd, const char *data, int length, uint32_t ip, int port, uint64_t *refused);
    // A ring that fails moves the queue to sendmmsg for good.
    void FlushRing();
    // Sends the queued datagrams from first on.
    void FlushMmsg(int first);

    Method method_;
    std::string description_;
    int turns_ = 0;
    int count_ = 0;
    int used_ = 0;     // arena bytes taken by queued datagrams
    int reserved_ = 0; // bytes of the open reservation at used_, 0 when none
    std::unique_ptr<char[]> arena_;
    std::unique_ptr<Batch> batch_;
    std::unique_ptr<Ring> ring_;
    uint64_t sendCalls_ = 0;
    uint64_t datagramsSent_ = 0;
};
