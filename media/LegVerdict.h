// The last verdict of a relay's policy on one leg's address: the rule runs
// again only when the leg moves or what the rule reads has changed (the
// host's addresses, the server's own ports, the policy itself), so the send
// path pays three compares per datagram, and no system call ever.
#pragma once

#include "media/RelayPolicy.h"

#include <cstdint>

class CLegVerdict {
public:
    // policy.MaySendTo(ip, port), kept for the next datagram to the same place.
    bool MaySend(const CRelayPolicy &policy, uint32_t ip, int port)
    {
        const uint64_t generation = policy.Generation();
        if (!taken_ || ip != ip_ || port != port_ || generation != generation_) {
            allowed_ = policy.MaySendTo(ip, port);
            ip_ = ip;
            port_ = port;
            generation_ = generation;
            taken_ = true;
        }
        return allowed_;
    }

private:
    uint32_t ip_ = 0;
    int port_ = 0;
    uint64_t generation_ = 0;
    bool taken_ = false;
    bool allowed_ = false;
};
