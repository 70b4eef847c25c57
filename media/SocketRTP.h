// One UDP port of the server for the audio of one call: bound to a random even
// port of the relay range on every interface, reads what waits (in batches
// when several datagrams wait; each handled to the end before the next one),
// counts every byte it receives and sends in the counters its owner handed it.
#pragma once

#include "media/RelayCounters.h"
#include "media/SocketWndRTP.h"

#include <cstdint>

class CRelayPorts;

class CSocketRTP : public CSocketWndRTP {
public:
    static constexpr int kWorkArea = 64000; // receive area; longer datagrams are dropped
    // Datagrams handed on per readiness: one batch read. What waits beyond
    // comes at the next turn, after the other ready sockets had theirs.
    static constexpr int kMaxPerWakeup = CUdpSocket::kBatchSlots;

    enum class OpenResult {
        Opened,      // relayPort is set and held in the range until the close
        NoFreePort,  // every port of the range was held by a relay or failed to bind
        NoDescriptor // the system had no socket to give (descriptors, memory)
    };

    CSocketRTP() = default;
    ~CSocketRTP() override;

    void SetCounters(const CRelayCounters &counters) { counters_ = counters; }
    // Tries the even ports of ports' range in the order of a CRelayPorts::CWalk,
    // each at most once, until one binds: a port taken by anyone is replaced
    // by the next, so the only ports never tried are those live relays hold.
    // A failure is counted (relayPortFailures, descriptorFailures) and leaves
    // relayPort 0; the owner tells the operator. ports must outlive the socket.
    OpenResult OpenSocket(CRelayPorts &ports);
    // Binds 0.0.0.0:port non-blocking and registers for readiness: 1, or 0
    // with nothing left open. Closes any socket opened before. The port is
    // not held in any range.
    int OpenSocketOnPort(int port);
    // Takes over fd, a relay socket handed over by a reload, with its bound
    // port held in ports' range as OpenSocket holds one. False, with fd
    // closed and relayPort 0, when it cannot be watched.
    bool AdoptSocket(int fd, CRelayPorts &ports);
    int Descriptor() const { return socket_.Descriptor(); }
    // Also sets relayPort back to 0 and lets its range have the port again:
    // a closed relay advertises no port.
    void CloseSocket();
    // Counts length as sent, then sends one datagram; the result is not
    // examined. ip in network order, port in host order.
    void SendTo(const char *data, int length, uint32_t ip, int port);
    // One datagram into buffer: its length, or -1 (nothing waiting, an error,
    // or an empty datagram or one longer than size, consumed and lost).
    int ReceiveFrom(char *buffer, int size, uint32_t &ip, int &port);

    // Reads what waits, at most kMaxPerWakeup datagrams; each non-empty one
    // is counted and handed to OnReceiveData before the next is looked at.
    void OnReceive() override;
    // data[length] is a NUL byte (not counted). Does nothing here.
    virtual void OnReceiveData(const char *data, int length, uint32_t ip, int port);

    bool IsOpen() const { return socket_.IsOpen(); }

protected:
    // When the datagrams now being handed to OnReceiveData were read, on the
    // monotonic clock in microseconds: one reading per batch read.
    uint64_t arrivalUs_ = 0;

    // Room in the send queue for a datagram of at most capacity bytes, to be
    // passed to SendTo with nothing sent in between (no copy is made then).
    static char *SendArea(int capacity);

    CRelayCounters counters_;

private:
    CRelayPorts *ports_ = nullptr; // the range that holds relayPort, while open
};
