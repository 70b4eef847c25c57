/*
 * Keeps a per-second history of the server's traffic. Each Push turns the running counter totals
 * into per-second steps, stores them beside two gauges (users and relays), and places the sample
 * in a ring indexed by push count. WriteState and ReadState save and restore the ring together
 * with the last pushed totals, so the first Push after a restore continues the steps instead of
 * starting over. The saved form records its own series count: a reader with more or fewer series
 * keeps the shared leading series and leaves the rest zero.
 */
#include "net/StatusHistory.h"

#include "state/StateReader.h"
#include "state/StateWriter.h"

#include <memory>
#include <string>

namespace {

uint64_t Step(uint64_t now, uint64_t before)
{
    // A total that went down, as after a counter reset, gives a step of 0 instead of a wrapped
    // huge value: now 7 and before 10 give 0.
    return now >= before ? now - before : 0;
}

// Far more series than any build has, and more seconds than a server runs:
// beyond is damage.
constexpr uint64_t kMaxSeries = 256;
// Limits that ReadState checks before it trusts the sizes read.
constexpr uint64_t kMaxSeconds = uint64_t{1} << 48;

// The totals a sample's counted series are the steps of, in series order
// (0 for the gauges).
CStatusHistory::Sample TotalsOf(const CTrafficCounters &c)
{
    // The gauge slots stay 0, and ReadState ignores them when restoring through SetTotals.
    CStatusHistory::Sample totals{};
    totals[CStatusHistory::kCallsStarted] = c.callsStarted;
    totals[CStatusHistory::kSipFromUsers] = c.sipFromUser;
    totals[CStatusHistory::kSipFromServer] = c.sipFromServer;
    totals[CStatusHistory::kMediaPacketsReceived] = c.mediaPacketsReceived;
    totals[CStatusHistory::kMediaPacketsSent] = c.mediaPacketsSent;
    totals[CStatusHistory::kMediaBytesReceived] = c.mediaBytesReceived;
    totals[CStatusHistory::kMediaBytesSent] = c.mediaBytesSent;
    for (std::size_t i = 0; i < CTrafficCounters::kDropReasons; ++i)
        totals[CStatusHistory::kDropsFirst + i] = c.dropped[i];
    return totals;
}

void SetTotals(CTrafficCounters &c, const CStatusHistory::Sample &totals)
{
    c.callsStarted = totals[CStatusHistory::kCallsStarted];
    c.sipFromUser = totals[CStatusHistory::kSipFromUsers];
    c.sipFromServer = totals[CStatusHistory::kSipFromServer];
    c.mediaPacketsReceived = totals[CStatusHistory::kMediaPacketsReceived];
    c.mediaPacketsSent = totals[CStatusHistory::kMediaPacketsSent];
    c.mediaBytesReceived = totals[CStatusHistory::kMediaBytesReceived];
    c.mediaBytesSent = totals[CStatusHistory::kMediaBytesSent];
    for (std::size_t i = 0; i < CTrafficCounters::kDropReasons; ++i)
        c.dropped[i] = totals[CStatusHistory::kDropsFirst + i];
}

// Little-endian, eight bytes each: 0x0102 becomes 02 01 followed by six zero bytes.
void Store64(std::string &out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads the 8 bytes starting at at. Callers check the buffer's length beforehand.
uint64_t Load64(std::string_view in, std::size_t at)
{
    uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value |= uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
    return value;
}

} // namespace

std::string_view CStatusHistory::SeriesName(std::size_t series)
{
    // Built once, on the first call, with one drop_ name per drop reason placed after the fixed
    // names.
    static const std::array<std::string, kSeriesCount> names = [] {
        std::array<std::string, kSeriesCount> all = {"users",
                                                     "relays",
                                                     "calls_started",
                                                     "sip_from_users",
                                                     "sip_from_server",
                                                     "media_packets_received",
                                                     "media_packets_sent",
                                                     "media_bytes_received",
                                                     "media_bytes_sent"};
        for (std::size_t i = 0; i < CTrafficCounters::kDropReasons; ++i)
            all[kDropsFirst + i] = "drop_" + std::string(CTrafficCounters::ReasonName(static_cast<DropReason>(i)));
        return all;
    }();
    // A series number out of range gives an empty view.
    return series < kSeriesCount ? std::string_view(names[series]) : std::string_view();
}

void CStatusHistory::Push(const CTrafficCounters &totals, uint64_t users, uint64_t relays)
{
    // On the first push the totals are compared with themselves, so every step is 0 rather than
    // the whole count since start.
    const CTrafficCounters &before = pushed_ == 0 ? totals : last_;
    // pushed_ still counts the earlier pushes, so second s (counted from 1) lands at index (s - 1)
    // % kSeconds and overwrites the sample kSeconds older.
    Sample &sample = ring_[pushed_ % kSeconds];
    sample[kUsers] = users;
    sample[kRelays] = relays;
    sample[kCallsStarted] = Step(totals.callsStarted, before.callsStarted);
    sample[kSipFromUsers] = Step(totals.sipFromUser, before.sipFromUser);
    sample[kSipFromServer] = Step(totals.sipFromServer, before.sipFromServer);
    sample[kMediaPacketsReceived] = Step(totals.mediaPacketsReceived, before.mediaPacketsReceived);
    sample[kMediaPacketsSent] = Step(totals.mediaPacketsSent, before.mediaPacketsSent);
    sample[kMediaBytesReceived] = Step(totals.mediaBytesReceived, before.mediaBytesReceived);
    sample[kMediaBytesSent] = Step(totals.mediaBytesSent, before.mediaBytesSent);
    for (std::size_t i = 0; i < CTrafficCounters::kDropReasons; ++i)
        sample[kDropsFirst + i] = Step(totals.dropped[i], before.dropped[i]);
    last_ = totals;
    ++pushed_;
}

// seconds pushed | series | the last push's totals (series numbers) | the
// samples held, oldest first, as bytes: series x 8 little-endian each
void CStatusHistory::WriteState(CStateWriter &writer) const
{
    writer.Number(pushed_);
    // The count is written so that a build with another number of series can still parse the
    // layout.
    writer.Number(kSeriesCount);
    for (const uint64_t total : TotalsOf(last_))
        writer.Number(total);
    std::string samples;
    samples.reserve((pushed_ - Oldest() + 1) * kSeriesCount * 8);
    for (uint64_t second = Oldest(); second <= pushed_; ++second)
        for (const uint64_t value : At(second))
            Store64(samples, value);
    writer.Bytes(samples);
}

bool CStatusHistory::ReadState(CStateReader &reader)
{
    using Status = CStateReader::Status;
    uint64_t pushed = 0;
    uint64_t series = 0;
    // Every check runs before anything is changed, so a false return leaves this history as it
    // was.
    if (reader.Number(pushed) != Status::Ok || pushed > kMaxSeconds || reader.Number(series) != Status::Ok ||
        series == 0 || series > kMaxSeries)
        return false;
    Sample totals{};
    for (uint64_t i = 0; i < series; ++i) {
        uint64_t value = 0;
        if (reader.Number(value) != Status::Ok)
            return false;
        // Extra series from a larger build are read and dropped; missing ones keep 0.
        if (i < kSeriesCount)
            totals[i] = value;
    }
    std::string_view samples;
    const uint64_t held = pushed < kSeconds ? pushed : kSeconds;
    // The size must match exactly: pushed 3 with 9 series needs 3 × 9 × 8 = 216 bytes.
    if (reader.Bytes(samples) != Status::Ok || samples.size() != held * series * 8)
        return false;
    // Off the stack: a ring is over 100 kB.
    auto read = std::make_unique<CStatusHistory>();
    read->pushed_ = pushed;
    SetTotals(read->last_, totals);
    // With pushed 3 and held 3, oldest is 1, and the samples fill ring indices 0, 1 and 2,
    // matching where Push put them.
    const uint64_t oldest = pushed - held + 1;
    for (uint64_t k = 0; k < held; ++k) {
        Sample &sample = read->ring_[(oldest + k - 1) % kSeconds];
        for (uint64_t i = 0; i < series && i < kSeriesCount; ++i)
            sample[i] = Load64(samples, static_cast<std::size_t>((k * series + i) * 8));
    }
    *this = *read;
    return true;
}
