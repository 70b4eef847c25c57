// The figures of one direction of a relay as a record shows them: what was
// relayed, how the RTP in it fared, and what was dropped and why.
#pragma once

#include "records/RelayDrops.h"

#include <cstdint>

struct CRtpFigures {
    uint64_t packets = 0; // every datagram relayed in this direction
    uint64_t bytes = 0;   // their lengths as relayed
    uint64_t rtp = 0;     // of them: RTP (version 2, at least 12 bytes, its CSRC list inside)
    uint64_t rtcp = 0;    // RTCP, told apart by its packet type (second byte 192 to 223)
    uint64_t other = 0;   // neither (STUN, DTLS, ZRTP, noise): relayed all the same

    // Sequence accounting (RFC 3550 A.1/A.3), summed over every source and
    // restart of the direction. expected - received = lost, never negative:
    // a duplicate is not received twice.
    uint64_t expected = 0;
    uint64_t received = 0;
    uint64_t lost = 0;
    uint64_t duplicates = 0; // a sequence number seen again within the last 128
    uint64_t late = 0;       // arrived after a higher sequence number, first time seen
    uint64_t ssrcChanges = 0;

    uint64_t jitterUs = 0;     // interarrival jitter (RFC 3550 A.8) at the last packet, microseconds
    uint64_t jitterMaxUs = 0;  // the highest it reached
    uint64_t longestGapUs = 0; // longest time between two RTP packets, microseconds
    uint32_t clockRate = 0;    // of the last RTP packet, Hz; 0 before any

    CRelayDrops drops; // datagrams of this direction the relay did not relay

    // lost / expected in millionths: 0 when nothing was expected, at most 1000000.
    uint64_t LossPpm() const
    {
        constexpr uint64_t kMillion = 1000000;
        if (expected == 0 || lost >= expected)
            return expected == 0 ? 0 : kMillion;
        if (lost <= UINT64_MAX / kMillion)
            return lost * kMillion / expected;
        return lost / (expected / kMillion);
    }
};
