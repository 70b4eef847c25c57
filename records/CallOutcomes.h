// How ended calls fared, as counts: ended calls by reason, and histograms of
// their duration, loss ratio and jitter. Trivially copyable so that a worker
// can send its own to the supervisor with its report, which adds them up.
#pragma once

#include "records/CallRecord.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

class CStateReader;
class CStateWriter;

// One Prometheus histogram of fixed upper bounds (the last bucket, +Inf, is
// the count): cumulative counts are made when written, here each bucket
// counts its own observations.
template <std::size_t N> struct CFixedHistogram {
    std::array<uint64_t, N + 1> buckets{}; // [i]: observations <= bound i (and > bound i-1); [N]: above every bound
    double sum = 0;
    uint64_t count = 0;

    void Observe(double value, const std::array<double, N> &bounds)
    {
        std::size_t i = 0;
        while (i < N && value > bounds[i])
            ++i;
        ++buckets[i];
        sum += value;
        ++count;
    }
    void Add(const CFixedHistogram &other)
    {
        for (std::size_t i = 0; i <= N; ++i)
            buckets[i] += other.buckets[i];
        sum += other.sum;
        count += other.count;
    }
};

struct CCallOutcomes {
    // Reasons an ended call has: CallEnd's values but Running.
    static constexpr std::size_t kReasons = static_cast<std::size_t>(CallEnd::RelayRefused);
    // Seconds from the answer to the end: calls last from a few seconds (a
    // wrong number) to an hour; the median phone call is one to three
    // minutes, so the buckets are densest there.
    static constexpr std::array<double, 10> kDurationBounds{1, 5, 10, 30, 60, 120, 300, 600, 1800, 3600};
    // Lost / expected: codecs' concealment hides up to about 1 %, speech
    // degrades noticeably from 3 to 5 % and breaks up beyond 10 to 20 %.
    static constexpr std::array<double, 9> kLossBounds{0, 0.001, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5};
    // Seconds (Prometheus's base unit): jitter buffers hold 20 to 60 ms;
    // below 5 ms is a quiet network, beyond 100 ms no buffer hides it.
    static constexpr std::array<double, 9> kJitterBounds{0.001, 0.002, 0.005, 0.01, 0.02, 0.03, 0.05, 0.1, 0.2};

    std::array<uint64_t, kReasons> ended{}; // index: CallEnd value - 1
    // Calls refused a relay have no media and are not observed below.
    CFixedHistogram<kDurationBounds.size()> duration;
    // Per direction (0: from the user, 1: to the user), only when RTP was
    // expected in it.
    std::array<CFixedHistogram<kLossBounds.size()>, 2> loss;
    std::array<CFixedHistogram<kJitterBounds.size()>, 2> jitter;

    // Counts one ended record (a Running one is ignored).
    void Observe(const CCallRecord &record);
    void Add(const CCallOutcomes &other);
    // Ended calls with reason (0 for Running).
    uint64_t Ended(CallEnd reason) const;

    // A reload, so that the metrics' counters go on rather than start again:
    // the counts by reason, then each histogram with its bucket count. A
    // reason this build does not know is left out; a histogram of other
    // buckets (bounds changed between builds) starts empty, as its buckets
    // cannot be mapped. ReadState leaves the outcomes untouched and returns
    // false when they do not read, a sum is not a finite figure >= 0 or a
    // count is not its buckets' total.
    void WriteState(CStateWriter &writer) const;
    bool ReadState(CStateReader &reader);
};

static_assert(std::is_trivially_copyable_v<CCallOutcomes>, "sent between processes as bytes");
