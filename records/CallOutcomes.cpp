// Ended calls counted into their reason and histograms.
#include "records/CallOutcomes.h"

#include "state/StateReader.h"
#include "state/StateWriter.h"

#include <bit>
#include <cmath>

namespace {
// Converts microseconds to seconds; kPerMillion converts parts per million to a ratio.
constexpr double kMicro = 1e-6;
constexpr double kPerMillion = 1e-6;
// Far more reasons or buckets than any build has: a count beyond is damage.
constexpr uint64_t kMaxCount = 64;

// buckets count | buckets | sum (a double's bits) | count
template <std::size_t N> void WriteHistogram(CStateWriter &writer, const CFixedHistogram<N> &histogram)
{
    writer.Number(histogram.buckets.size());
    for (const uint64_t bucket : histogram.buckets)
        writer.Number(bucket);
    // Stores the double's exact bits, so a reload gives back the same sum.
    writer.Number(std::bit_cast<uint64_t>(histogram.sum));
    writer.Number(histogram.count);
}

// Into histogram when its buckets are this build's; skipped (histogram
// untouched) when they are not. False when it does not read or is damaged.
template <std::size_t N> bool ReadHistogram(CStateReader &reader, CFixedHistogram<N> &histogram)
{
    using Status = CStateReader::Status;
    uint64_t buckets = 0;
    if (reader.Number(buckets) != Status::Ok || buckets > kMaxCount)
        return false;
    // Read into a fresh histogram, so that a failure part way through leaves histogram untouched.
    CFixedHistogram<N> read;
    uint64_t total = 0;
    for (uint64_t i = 0; i < buckets; ++i) {
        uint64_t value = 0;
        // Keeps the running total from wrapping, so the comparison with count below holds.
        if (reader.Number(value) != Status::Ok || value > UINT64_MAX - total)
            return false;
        total += value;
        // Buckets beyond this build's are still read, which keeps the reader in step with the
        // stream.
        if (i < read.buckets.size())
            read.buckets[i] = value;
    }
    uint64_t sum = 0;
    if (reader.Number(sum) != Status::Ok || reader.Number(read.count) != Status::Ok || read.count != total)
        return false;
    read.sum = std::bit_cast<double>(sum);
    // Rejects NaN, infinities and negative sums; NaN would pass a plain < 0 test.
    if (!std::isfinite(read.sum) || read.sum < 0)
        return false;
    // Inside ReadState, histogram is a fresh one, so a different bucket count leaves it empty.
    if (buckets == read.buckets.size())
        histogram = read;
    return true;
}
} // namespace

void CCallOutcomes::Observe(const CCallRecord &record)
{
    if (record.reason == CallEnd::Running)
        return;
    // A reason of value v is counted at index v - 1. RelayRefused, whose value is kReasons, takes
    // the last slot.
    ++ended[static_cast<std::size_t>(record.reason) - 1];
    if (record.reason == CallEnd::RelayRefused)
        return;
    // The span is 0 when the call was never answered or ended no later than its answer, so such
    // calls land in the first bucket. A call answered at 10,000,000 µs and ended at 70,000,000 µs
    // gives 60 s, which passes 1, 5, 10 and 30 but not 60, so it goes to bucket 4.
    const int64_t span =
        record.answeredUs != 0 && record.endUs > record.answeredUs ? record.endUs - record.answeredUs : 0;
    duration.Observe(static_cast<double>(span) * kMicro, kDurationBounds);
    const CRtpFigures *directions[2] = {&record.fromUser, &record.toUser};
    for (std::size_t i = 0; i < 2; ++i) {
        if (directions[i]->expected == 0)
            continue;
        // A loss of 25,000 ppm is 0.025, which is above 0.02 but not above 0.05, so it goes to
        // bucket 5.
        loss[i].Observe(static_cast<double>(directions[i]->LossPpm()) * kPerMillion, kLossBounds);
        jitter[i].Observe(static_cast<double>(directions[i]->jitterUs) * kMicro, kJitterBounds);
    }
}

void CCallOutcomes::Add(const CCallOutcomes &other)
{
    for (std::size_t i = 0; i < kReasons; ++i)
        ended[i] += other.ended[i];
    duration.Add(other.duration);
    for (std::size_t i = 0; i < 2; ++i) {
        loss[i].Add(other.loss[i]);
        jitter[i].Add(other.jitter[i]);
    }
}

uint64_t CCallOutcomes::Ended(CallEnd reason) const
{
    if (reason == CallEnd::Running)
        return 0;
    return ended[static_cast<std::size_t>(reason) - 1];
}

// reasons count | ended by reason | duration | loss x 2 | jitter x 2
void CCallOutcomes::WriteState(CStateWriter &writer) const
{
    // The reason count goes first, so that a build with more or fewer reasons knows how many
    // numbers follow.
    writer.Number(kReasons);
    for (const uint64_t count : ended)
        writer.Number(count);
    WriteHistogram(writer, duration);
    for (const auto &histogram : loss)
        WriteHistogram(writer, histogram);
    for (const auto &histogram : jitter)
        WriteHistogram(writer, histogram);
}

bool CCallOutcomes::ReadState(CStateReader &reader)
{
    uint64_t reasons = 0;
    if (reader.Number(reasons) != CStateReader::Status::Ok || reasons > kMaxCount)
        return false;
    // Everything is read into a copy, which is assigned to *this only after the last histogram
    // reads, so any failure leaves the outcomes as they were.
    CCallOutcomes read;
    // Extra reasons are read and dropped; missing ones stay 0.
    for (uint64_t i = 0; i < reasons; ++i) {
        uint64_t count = 0;
        if (reader.Number(count) != CStateReader::Status::Ok)
            return false;
        if (i < kReasons)
            read.ended[i] = count;
    }
    if (!ReadHistogram(reader, read.duration))
        return false;
    for (auto &histogram : read.loss)
        if (!ReadHistogram(reader, histogram))
            return false;
    for (auto &histogram : read.jitter)
        if (!ReadHistogram(reader, histogram))
            return false;
    *this = read;
    return true;
}
