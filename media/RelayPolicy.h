// Where the relays may send and whom they may hear, set by their owner and
// shared by every relay of a table. A relay never sends to "this network"
// (0.0.0.0/8), multicast or reserved addresses (224.0.0.0/4, 240.0.0.0/4 and
// 255.255.255.255), loopback unless the server itself is reached on loopback,
// nor to the server's own Listen Port: an SDP or a sender must not turn a
// relay into a proxy towards the server's host or a broadcast.
#pragma once

#include <cstdint>

struct CRelayPolicy {
    bool allowLoopback = true; // the Listen IP is a loopback address
    int listenPort = 0;        // host order; 0: none
    uint32_t listenIp = 0;     // network order; 0: not a dotted quad
    // Strict learning: each leg hears only its locked address (any port).
    bool strict = false;

    // ip in network order, port in host order. A joined relay's own far leg
    // on loopback (another relay of the server) is the caller's exception.
    bool MaySendTo(uint32_t ip, int port) const
    {
        const uint32_t host = (ip >> 24) | ((ip >> 8) & 0xFF00) | ((ip << 8) & 0xFF0000) | (ip << 24);
        const uint32_t first = host >> 24;
        if (first == 0 || first >= 224)
            return false;
        const bool loopback = first == 127;
        if (loopback && !allowLoopback)
            return false;
        if (port == listenPort && (loopback || ip == listenIp))
            return false;
        return true;
    }
};
