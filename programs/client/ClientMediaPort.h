// One call's media port on the tunnel client: plain RTP with the phone, RTP
// envelopes with the tunnel server's relay, through one local UDP port.
#pragma once

#include "net/UdpSocket.h"

#include <cstdint>

// Media traffic of every port of one client, for its closing report.
struct MediaCounters {
    uint64_t packetsToServer = 0;
    uint64_t bytesToServer = 0; // envelope bytes sent to the relay
    uint64_t packetsToPhone = 0;
    uint64_t bytesToPhone = 0;    // plain RTP bytes sent to the phone
    uint64_t strangerPackets = 0; // dropped: from neither the server nor the phone
};

class CClientMediaPort {
public:
    // serverIp: the tunnel server's address (network order), the only source
    // besides the relay address its SDP names from which envelopes are taken.
    CClientMediaPort(MediaCounters &counters, uint32_t serverIp) : counters_(counters), serverIp_(serverIp) {}

    // Binds every local interface on a port the system chooses, so that the
    // phone and the relay reach it whichever address they use.
    bool Open();
    int Port() const { return socket_.LocalPort(); }

    // Media addresses: IPv4 in network order, port in host order. An address
    // of 0 or a port outside 1..65535 leaves the leg as it was. A datagram
    // moves its sender's leg only within the address the leg may come from:
    // envelopes from the tunnel server's (or the announced relay's) address,
    // plain media from the phone's address, the first one learnt for the call
    // (from the phone's SDP or its first datagram). Anything else is dropped:
    // a stranger who finds the port can neither inject audio nor steal it.
    void SetPhone(uint32_t ip, int port);
    void SetRelay(uint32_t ip, int port);
    uint32_t PhoneIp() const { return phoneIp_; }
    int PhonePort() const { return phonePort_; }
    uint32_t RelayIp() const { return relayIp_; }
    int RelayPort() const { return relayPort_; }

    // Two-pass idle sweep: true when no datagram arrived since the previous
    // call (the port is to be removed), else marks the port and returns false.
    bool SweepIdle();

private:
    void OnReadable();
    void OnDatagram(const char *data, int length, uint32_t ip, int port);

    MediaCounters &counters_;
    uint32_t serverIp_;
    CUdpSocket socket_;
    uint32_t phoneIp_ = 0;
    int phonePort_ = 0;
    uint32_t relayIp_ = 0;
    int relayPort_ = 0;
    bool idle_ = false;
};
