// HEP v3 capture towards a collector (Homer): each message one datagram from
// a socket of its own, through the dispatcher's send queue, never waiting.
// What cannot go (too long, refused by the kernel: its send buffer full, no
// route) is dropped and counted. Engine thread only.
#pragma once

#include "net/TrafficCounters.h"
#include "net/UdpSocket.h"
#include "records/HepEncoder.h"

#include <cstdint>
#include <string>

class CHepSender {
public:
    // The socket's kernel send buffer, bytes: with the send queue's own
    // bound (CSendQueue::kMaxQueued per flush) all that capture may hold.
    static constexpr int kSocketBuffer = 1024 * 1024;
    // Datagrams read and thrown away per readiness: a collector never
    // speaks, so whatever arrives is noise.
    static constexpr int kMaxDiscardPerWakeup = 32;

    // Counts every message offered in counters.hepMessages and every one
    // that did not leave in counters.hepDropped; counters outlive the sender.
    explicit CHepSender(CTrafficCounters &counters) : counters_(counters) {}
    ~CHepSender() { Close(); }
    CHepSender(const CHepSender &) = delete;
    CHepSender &operator=(const CHepSender &) = delete;

    // Opens a socket on a port the system chooses, sending to collectorIp
    // (network order) and collectorPort (host order), with the capture
    // agent id and the authentication key (empty: none) put into every
    // message. False with nothing open when the socket cannot be opened.
    bool Open(uint32_t collectorIp, int collectorPort, uint32_t captureId, const std::string &authKey);
    // Lets queued messages out first (a closing socket flushes the queue).
    void Close();
    bool IsOpen() const { return socket_.IsOpen(); }
    int LocalPort() const { return socket_.LocalPort(); }

    // Encodes packet (its capture id and key replaced by the sender's) into
    // the send queue's room and queues it. Counted; nothing when closed.
    void Send(CHepPacket packet);

private:
    CTrafficCounters &counters_;
    uint32_t collectorIp_ = 0;
    int collectorPort_ = 0;
    uint32_t captureId_ = 0;
    std::string authKey_;
    // Last, so that it closes (and lets its queued datagrams out, counting
    // their refusals) while the rest still lives.
    CUdpSocket socket_;
};
