// The calls of one engine as its relay table shows them, for the status
// page: a relay is a live call of a user from the second it is first seen
// until the second it is gone. Until relays keep their own records this is
// all that is known: start and end to the second, no per-call packets, loss
// or jitter, and no end reason beyond "closed". Engine thread only.
#pragma once

#include "headless/CallSource.h"
#include "media/RelayKey.h"

#include <cstdint>
#include <deque>
#include <unordered_map>

class CMainObject;

class CRelayCalls : public CCallSource {
public:
    // worker: the index shown beside every call, -1 without workers.
    explicit CRelayCalls(const CMainObject &engine, int worker = -1);

    // Once a second: notes the relays that came and went, at nowMs (wall
    // clock, ms since the epoch), and prepares the table. Visits every relay.
    void Tick(int64_t nowMs);
    Table Calls() const override { return table_; }

private:
    struct Seen {
        int64_t startMs = 0;
        uint64_t tick = 0; // the last tick that saw it
    };

    const CMainObject &engine_;
    int worker_;
    uint64_t ticks_ = 0;
    std::unordered_map<CRelayKey, Seen, CRelayKeyHash> seen_;
    std::deque<Call> ended_;
    Table table_;
};
