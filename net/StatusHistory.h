// The last ten minutes of the server's figures at one-second resolution, for
// the status page's plots: a fixed ring of samples (what each second added
// to the traffic counters, and the users and relays at its end), so that the
// history is there when a page opens and costs the same memory at any load.
// Pure: fed totals by its owner's one-second timer, it knows no clock.
#pragma once

#include "net/TrafficCounters.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

class CStateReader;
class CStateWriter;

class CStatusHistory {
public:
    static constexpr std::size_t kSeconds = 600;

    // What one sample holds: two gauges, then per-second differences of the
    // counters (directions as the counters see them), then drops by reason
    // in DropReason's order.
    enum Series : std::size_t {
        kUsers,
        kRelays,
        kCallsStarted, // relays opened
        kSipFromUsers,
        kSipFromServer,
        kMediaPacketsReceived,
        kMediaPacketsSent,
        kMediaBytesReceived,
        kMediaBytesSent,
        kDropsFirst,
    };
    static constexpr std::size_t kSeriesCount = kDropsFirst + CTrafficCounters::kDropReasons;
    using Sample = std::array<uint64_t, kSeriesCount>;

    // The series' name in the page's data ("users", "drop_no_route", ...).
    static std::string_view SeriesName(std::size_t series);

    // One more second has ended with these totals. The first push, and any
    // counter found smaller than before (a sum that lost a part), counts 0
    // for the second rather than a wrapped figure.
    void Push(const CTrafficCounters &totals, uint64_t users, uint64_t relays);

    // Seconds pushed so far; the newest sample is number Seconds().
    uint64_t Seconds() const { return pushed_; }
    // The oldest number still held (1 when nothing is held yet).
    uint64_t Oldest() const { return pushed_ < kSeconds ? 1 : pushed_ - kSeconds + 1; }
    // Sample number second, for Oldest() <= second <= Seconds().
    const Sample &At(uint64_t second) const { return ring_[(second - 1) % kSeconds]; }

    // A reload, so that the page's plots and its sample numbers go on: the
    // seconds pushed, the series count, the totals of the last push and the
    // samples held, oldest first. A series this build does not know is left
    // out, one it has beyond the blob's reads 0. ReadState leaves the
    // history untouched and returns false when they do not read or do not
    // agree.
    void WriteState(CStateWriter &writer) const;
    bool ReadState(CStateReader &reader);

private:
    std::array<Sample, kSeconds> ring_{};
    uint64_t pushed_ = 0;
    CTrafficCounters last_;
};
