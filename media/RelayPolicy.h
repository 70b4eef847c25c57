// Where the relays may send and whom they may hear, set by their owner and
// shared by every relay of a table. A relay never sends to "this network"
// (0.0.0.0/8), multicast or reserved addresses (224.0.0.0/4, 240.0.0.0/4 and
// 255.255.255.255), loopback unless the server itself is reached on loopback,
// nor to any socket of this server on any address of this host (the Listen
// Port, the per-user sockets, the relays, the metrics port), nor to the SIP
// server's own signalling address and port: an SDP or a sender must not turn
// a relay into a proxy towards the server itself, its host or a broadcast,
// and plain datagrams from this host's address must not reach the SIP server
// as if they came through the tunnel. A joined relay's own far leg (another
// relay of the server, while it lives) is the caller's exception.
#pragma once

#include "net/BoundPorts.h"
#include "net/HostAddresses.h"

#include <cstdint>

struct CRelayPolicy {
    bool allowLoopback = true; // the Listen IP is a loopback address
    int listenPort = 0;        // host order; 0: none
    uint32_t listenIp = 0;     // network order; 0: not a dotted quad
    int metricsPort = 0;       // host order; 0: none
    uint32_t serverIp = 0;     // the SIP server's signalling address, network order; 0: none
    int serverPort = 0;        // host order
    // The host's addresses besides loopback and listenIp (null: none known)
    // and the ports of this server's own sockets (null: the Listen Port and
    // the metrics port alone). Both must outlive the relays that ask.
    const CHostAddresses *hostAddresses = nullptr;
    const CBoundPorts *ownPorts = nullptr;
    // Strict learning: each leg hears only its locked address (any port).
    bool strict = false;
    // Raised by whoever changes a field above while relays run, so that the
    // verdicts the relays keep (CLegVerdict) are taken again.
    uint64_t version = 0;

    // ip in network order, port in host order.
    bool MaySendTo(uint32_t ip, int port) const
    {
        const uint32_t host = (ip >> 24) | ((ip >> 8) & 0xFF00) | ((ip << 8) & 0xFF0000) | (ip << 24);
        const uint32_t first = host >> 24;
        if (first == 0 || first >= 224)
            return false;
        const bool loopback = first == 127;
        if (loopback && !allowLoopback)
            return false;
        if (serverIp != 0 && ip == serverIp && port == serverPort)
            return false;
        const bool onThisHost =
            loopback || (listenIp != 0 && ip == listenIp) || (hostAddresses != nullptr && hostAddresses->Contains(ip));
        if (!onThisHost)
            return true;
        return port != listenPort && port != metricsPort && (ownPorts == nullptr || !ownPorts->Has(port));
    }

    // Changes whenever a verdict of MaySendTo may change.
    uint64_t Generation() const
    {
        return version + (hostAddresses != nullptr ? hostAddresses->Generation() : 0) +
               (ownPorts != nullptr ? ownPorts->Generation() : 0);
    }
};
