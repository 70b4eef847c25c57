// Placeholder until the relay table lands: stores relays, sweeps nothing.
#include "media/SessionMediaList.h"

#include "media/SessionMedia.h"

CSessionMediaList::CSessionMediaList() = default;
CSessionMediaList::~CSessionMediaList() = default;

CSessionMedia *CSessionMediaList::FindMedia(const std::string &callID) const
{
    auto it = relays_.find(callID);
    return it == relays_.end() ? nullptr : it->second.get();
}

CSessionMedia *CSessionMediaList::AddMedia(const std::string &callID)
{
    auto &slot = relays_[callID];
    if (!slot)
        slot = std::make_unique<CSessionMedia>();
    return slot.get();
}

void CSessionMediaList::RemoveIdleMedia() {}
