// Counters of the datagrams a relay did not relay, by reason, for one
// direction. The relay bumps them; records and metrics read them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

enum class RelayDrop : std::size_t {
    Stranger,             // strict learning: from another address than the leg's
    ForbiddenDestination, // towards an address the relay never sends to
    BadEnvelope,          // an envelope that opened to nothing relayable
    TooLong,              // plain media too long to be wrapped
    UnknownLeg,           // the leg it should go to is not known yet
    Count
};

class CRelayDrops {
public:
    static constexpr std::size_t kReasons = static_cast<std::size_t>(RelayDrop::Count);

    // The reason's name in records (snake case, stable).
    static std::string_view Name(RelayDrop reason);

    void Bump(RelayDrop reason) { ++counts_[static_cast<std::size_t>(reason)]; }
    uint64_t Count(RelayDrop reason) const { return counts_[static_cast<std::size_t>(reason)]; }
    uint64_t Total() const;
    // Sets a count, for a reload's statistics read back.
    void Set(RelayDrop reason, uint64_t count) { counts_[static_cast<std::size_t>(reason)] = count; }

private:
    std::array<uint64_t, kReasons> counts_{};
};
