#include "net/StatusHistory.h"

#include <string>

namespace {

uint64_t Step(uint64_t now, uint64_t before)
{
    return now >= before ? now - before : 0;
}

} // namespace

std::string_view CStatusHistory::SeriesName(std::size_t series)
{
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
    return series < kSeriesCount ? std::string_view(names[series]) : std::string_view();
}

void CStatusHistory::Push(const CTrafficCounters &totals, uint64_t users, uint64_t relays)
{
    const CTrafficCounters &before = pushed_ == 0 ? totals : last_;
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
