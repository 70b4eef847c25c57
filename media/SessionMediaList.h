// The relays of every call, keyed by Call-ID (exact bytes). Owns its relays;
// a relay leaves only through the two-pass idle sweep. Belongs to the engine
// object, not to a run: stopping the service leaves every relay relaying.
#pragma once

#include "media/RelayCounters.h"
#include "media/RelayPorts.h"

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
    // The range and generator of the ports of relays created from now on.
    CRelayPorts &Ports() { return ports_; }
    // The relay stored under callID. When absent, the one place where relays
    // are born: a new relay is stored and its socket opened on a port of the
    // range. One that finds no port is stored all the same (it offers port 0,
    // declining the stream) and its failure counted; the caller tells the
    // operator.
    CSessionMedia *AddMedia(const std::string &callID);
    // Removes (and closes) relays marked idle by the previous sweep and marks
    // the others, so a relay goes on the second sweep after its last datagram.
    void RemoveIdleMedia();
    size_t GetCount() const { return relays_.size(); }

private:
    CRelayCounters counters_;
    std::string relayIp_;
    // Declared before the relays, so that it outlives every port they hold.
    CRelayPorts ports_;
    std::unordered_map<std::string, std::unique_ptr<CSessionMedia>> relays_;
};
