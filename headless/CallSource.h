// Where the status page reads its calls: the live ones and the last ended,
// each with the fields of a call record (who, which call, when, and per
// direction packets, loss and jitter). Implemented by whatever knows the
// calls: one engine's relay table, or the supervisor's collection of its
// workers' tables. A figure not known yet is negative.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CCallSource {
public:
    // Per direction: [kFromUser] the user towards the far side, [kToUser]
    // the far side towards the user.
    static constexpr std::size_t kFromUser = 0;
    static constexpr std::size_t kToUser = 1;
    // The page's bounds: the live calls shown (oldest first; their total is
    // given apart) and the ended calls kept (newest first).
    static constexpr std::size_t kMaxLive = 200;
    static constexpr std::size_t kMaxEnded = 50;
    // Bytes kept of a user name or a Call-ID: enough to tell calls apart on
    // a page, bounded whatever came from the network.
    static constexpr std::size_t kMaxText = 64;

    struct Call {
        std::string user;    // the tunnel user, as the network gave it: hostile
        std::string callId;  // likewise
        int worker = -1;     // the worker that carries it; -1 without workers
        int64_t startMs = 0; // wall clock, ms since the epoch
        int64_t endMs = 0;   // 0 while live
        std::string endReason;
        std::array<int64_t, 2> packets{-1, -1};
        std::array<double, 2> lossPercent{-1, -1};
        std::array<double, 2> jitterMs{-1, -1};
    };
    struct Table {
        std::vector<Call> live;  // at most kMaxLive, oldest start first
        uint64_t liveTotal = 0;  // every live call, shown or not
        std::vector<Call> ended; // at most kMaxEnded, latest end first
    };

    virtual ~CCallSource() = default;
    virtual Table Calls() const = 0;
};
