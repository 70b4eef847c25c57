// The relay table and its idle sweep.
#include "media/SessionMediaList.h"

#include "media/SessionMedia.h"

#include <vector>

CSessionMediaList::CSessionMediaList(const CRelayCounters &counters) : counters_(counters) {}
CSessionMediaList::~CSessionMediaList() = default;

CSessionMedia *CSessionMediaList::FindMedia(const std::string &callID) const
{
    auto it = relays_.find(callID);
    return it == relays_.end() ? nullptr : it->second.get();
}

CSessionMedia *CSessionMediaList::AddMedia(const std::string &callID)
{
    auto &slot = relays_[callID];
    if (!slot) {
        slot = std::make_unique<CSessionMedia>();
        slot->relayIp = relayIp_;
        slot->SetCounters(counters_);
        slot->OpenSocket(ports_);
    }
    return slot.get();
}

void CSessionMediaList::RemoveIdleMedia()
{
    // Collect first, remove after the visit: erasing while iterating would
    // disturb the visit of the entries that remain.
    std::vector<std::string> idleCalls;
    for (auto &[callID, relay] : relays_) {
        if (relay->idle)
            idleCalls.push_back(callID);
        else
            relay->idle = 1;
    }
    for (const std::string &callID : idleCalls)
        relays_.erase(callID);
}
