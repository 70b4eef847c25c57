// The relays of every call, keyed by Call-ID (exact bytes). Owns its relays;
// a relay leaves only through the two-pass idle sweep. Belongs to the engine
// object, not to a run: stopping the service leaves every relay relaying.
#pragma once

#include "media/RelayCounters.h"

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

class CSessionMedia;

class CSessionMediaList {
public:
    // Every relay counts into counters.
    explicit CSessionMediaList(const CRelayCounters &counters = {});
    ~CSessionMediaList();
    CSessionMediaList(const CSessionMediaList &) = delete;
    CSessionMediaList &operator=(const CSessionMediaList &) = delete;

    // The relay stored under callID, or null.
    CSessionMedia *FindMedia(const std::string &callID) const;
    // The address written into SDP sent to users by relays created from now on.
    void SetRelayIp(const std::string &ip) { relayIp_ = ip; }
    // The relay stored under callID, created (socket not opened) when absent.
    CSessionMedia *AddMedia(const std::string &callID);
    // Removes (and closes) relays marked idle by the previous sweep and marks
    // the others, so a relay goes on the second sweep after its last datagram.
    void RemoveIdleMedia();
    size_t GetCount() const { return relays_.size(); }

private:
    CRelayCounters counters_;
    std::string relayIp_;
    std::unordered_map<std::string, std::unique_ptr<CSessionMedia>> relays_;
};
