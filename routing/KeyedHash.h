// SipHash-2-4 of a NUL-terminated text under a 128-bit key drawn once per
// process from the kernel's random source: the route table's chains cannot be
// predicted by a sender choosing user names, so no set of names can pile up
// in one chain.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

class CKeyedHash {
public:
    using Key = std::array<uint64_t, 2>;

    // The process's key (drawn on first use; getrandom, falling back to the
    // clock and addresses only where the kernel has no random source).
    static const Key &ProcessKey();
    // SipHash-2-4 of bytes under key.
    static uint64_t Hash(const Key &key, std::string_view bytes);
};
