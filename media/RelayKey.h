// Which relay a message's media belongs to: its call and the tunnel user the
// router routed it for. Two tunnel users in one call (alice calls bob through
// the same server) get a relay each, the two joined as each other's far leg;
// one user's offer and answer share one relay and one port.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct CRelayKey {
    // The user name is folded as routes fold it (A to Z only), so that both
    // directions of a call find the same relay whatever capitals the From
    // and To headers use.
    CRelayKey(std::string callIDText, std::string userName);

    bool operator==(const CRelayKey &other) const = default;

    std::string callID; // exact bytes, compared case-sensitively
    std::string user;   // lower-cased
};

struct CRelayKeyHash {
    std::size_t operator()(const CRelayKey &key) const
    {
        const std::size_t a = std::hash<std::string>{}(key.callID);
        const std::size_t b = std::hash<std::string>{}(key.user);
        return a ^ (b + 0x9E3779B97F4A7C15ULL + (a << 6) + (a >> 2));
    }
};
