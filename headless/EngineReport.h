// What an engine tells the service around it: whether it runs, its users,
// relays and rates, and its traffic counters. The metrics endpoint and the
// systemd status read one; a worker sends one to its supervisor every second
// as it lies in memory (the same program on both ends), and the supervisor
// adds them up.
#pragma once

#include "net/TrafficCounters.h"

#include <cstdint>
#include <string>
#include <type_traits>

class CMainObject;

struct CEngineReport {
    uint64_t running = 0; // engines that run: 0 or 1, or a sum
    uint64_t users = 0;
    uint64_t relays = 0;
    int64_t outboundRate = 0; // media bytes per second
    int64_t inboundRate = 0;
    CTrafficCounters counters;

    static CEngineReport Of(const CMainObject &engine);
    // Adds every figure of other.
    void Add(const CEngineReport &other);
    // Adds other's counters alone: what a worker that has ended still adds.
    void AddCounters(const CTrafficCounters &other);
    // "users N, relays M, outbound X B/s, inbound Y B/s"
    std::string StatusLine() const;
};

static_assert(std::is_trivially_copyable_v<CEngineReport>, "sent between processes as bytes");
