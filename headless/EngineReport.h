// What an engine tells the service around it: whether it runs, its users,
// relays and rates, its traffic counters and how its process sends and
// receives. The metrics endpoint and the systemd status read one; a worker
// sends one to its supervisor every second as it lies in memory (the same
// program on both ends), and the supervisor adds them up, so that it never
// reads figures of its own process where a worker's are meant.
#pragma once

#include "net/SendQueue.h"
#include "net/TrafficCounters.h"

#include "records/CallOutcomes.h"

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>

class CMainObject;

// The system calls and datagrams of the process's sockets, as counted by the
// send queue and the UDP socket type.
struct CIoCounters {
    uint64_t sendCalls = 0;
    uint64_t datagramsSent = 0;
    uint64_t receiveCalls = 0;
    uint64_t datagramsReceived = 0;
};

struct CEngineReport {
    static constexpr std::size_t kSendMethods = 3; // CSendQueue::Method's values

    uint64_t running = 0; // engines that run: 0 or 1, or a sum
    uint64_t users = 0;
    uint64_t relays = 0;
    int64_t outboundRate = 0; // media bytes per second
    int64_t inboundRate = 0;
    // Engines sending by each CSendQueue::Method (index = the method): one
    // engine has a 1 in one place, a sum counts the workers of each.
    std::array<uint64_t, kSendMethods> sendMethods{};
    CTrafficCounters counters;
    CIoCounters io;
    // Ended calls by reason and how they fared; the record file's lines.
    CCallOutcomes calls;
    uint64_t callRecordsWritten = 0;
    uint64_t callRecordsLost = 0; // to a full queue or a failed write

    // The engine's figures and those of the process it runs in (the
    // dispatcher's send queue, the sockets' receive counts).
    static CEngineReport Of(const CMainObject &engine);
    // Adds every figure of other.
    void Add(const CEngineReport &other);
    // Adds other's totals alone (counters and io): what a worker that has
    // ended still adds.
    void AddTotals(const CEngineReport &other);
    // "users N, relays M, outbound X B/s, inbound Y B/s"
    std::string StatusLine() const;
};

static_assert(std::is_trivially_copyable_v<CEngineReport>, "sent between processes as bytes");
static_assert(CEngineReport::kSendMethods == static_cast<std::size_t>(CSendQueue::Method::SendTo) + 1,
              "one place per send method");
