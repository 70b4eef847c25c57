// The relays of every call, one per call and tunnel user (CRelayKey). Owns
// its relays; a relay leaves when its call has ended (counted in seconds
// that its owner ticks) or through the two-pass idle sweep. Belongs to the
// engine object, not to a run: stopping the service leaves every relay
// relaying.
#pragma once

#include "media/RelayCounters.h"
#include "media/RelayKey.h"
#include "media/RelayPolicy.h"
#include "media/RelayPorts.h"
#include "net/UdpSocket.h"
#include "records/CallRecord.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class CSessionMedia;
class CStateReader;
class CStateWriter;

class CSessionMediaList {
public:
    // Every relay counts into counters.
    explicit CSessionMediaList(const CRelayCounters &counters = {});
    ~CSessionMediaList();
    CSessionMediaList(const CSessionMediaList &) = delete;
    CSessionMediaList &operator=(const CSessionMediaList &) = delete;

    // The relay stored under key, or null.
    CSessionMedia *FindMedia(const CRelayKey &key) const;
    // The address written into SDP sent to users by relays created from now on.
    void SetRelayIp(const std::string &ip) { relayIp_ = ip; }
    // Where every relay may send and whom it hears, from now on: the verdicts
    // the relays keep are taken again after any change made through it.
    CRelayPolicy &Policy()
    {
        ++policy_.version;
        return policy_;
    }
    // The range and generator of the ports of relays created from now on.
    CRelayPorts &Ports() { return ports_; }
    // The IP TOS byte of relays opened from now on (CUdpSocket::kTosUntouched:
    // the system's).
    void SetTos(int tos) { tos_ = tos; }
    // The relay stored under key. When absent, the one place where relays
    // are born: a new relay is stored and its socket opened on a port of the
    // range. One that finds no port is stored all the same (it offers port 0,
    // declining the stream) and its failure counted; the caller tells the
    // operator, rewrites the message with it and then removes it, so that
    // it holds no entry until the silence sweep and the call's next SDP
    // tries again.
    CSessionMedia *AddMedia(const CRelayKey &key);
    // Removes (and closes) the relay stored under key, if any; its record
    // ends with reason.
    void RemoveMedia(const CRelayKey &key, CallEnd reason);
    // Ends every relay with reason (a clean stop: ServerStop), each with its record.
    void RemoveAll(CallEnd reason);

    // Called with the final record of every relay that goes, and of every
    // call refused a relay (NoteRefused), on the engine thread, before the
    // relay is closed. Several hooks may listen (record file, metrics,
    // capture); a hook must not call back into this table.
    // AddEndedHook returns the number RemoveEndedHook takes, for a listener
    // that goes before the table.
    using EndedHook = std::function<void(const CCallRecord &)>;
    int AddEndedHook(EndedHook hook)
    {
        endedHooks_.emplace_back(++lastHook_, std::move(hook));
        return lastHook_;
    }
    void RemoveEndedHook(int id)
    {
        std::erase_if(endedHooks_, [id](const auto &entry) { return entry.first == id; });
    }
    // The Unix clock in microseconds that stamps records (the system clock
    // unless a test hands in its own).
    using Clock = std::function<int64_t()>;
    void SetClock(Clock clock) { clock_ = std::move(clock); }
    int64_t Now() const;
    // A 2xx answer to key's INVITE passed: the call's answer time, once.
    void NoteAnswered(const CRelayKey &key);
    // key's call was refused a relay by a bound: a record of no port, with
    // reason RelayRefused, goes to the hooks.
    void NoteRefused(const CRelayKey &key);
    // The record of relay so far (reason Running, end: now) or with reason.
    CCallRecord RecordOf(const CSessionMedia &relay, CallEnd reason) const;
    // The records so far of every live relay, in no particular order.
    std::vector<CCallRecord> LiveRecords() const;
    // The media step of one message on relay (stored in this list):
    // CSessionMedia::ProcessSDP, then, for SDP from the SIP server that names
    // the port of another relay of the same call, that relay on loopback as
    // the far leg. That is the SDP another tunnel user's relay rewrote: the
    // address beside the port is that user's own, which only the other relay
    // can reach. The join lasts while that relay lives: when either relay
    // goes, the other forgets it as its far leg. Result and output as
    // ProcessSDP's.
    int ProcessSDP(CSessionMedia &relay, int direction, std::string_view text, std::string &output);
    // Removes (and closes) relays marked idle by the previous sweep and marks
    // the others, so a relay goes on the second sweep after its last datagram.
    void RemoveIdleMedia();

    // How long a relay outlives its call, in seconds: 64 x T1, the longest a
    // BYE transaction lives, so that retransmissions of the BYE or its
    // answer still find the call's relay.
    static constexpr uint64_t kEndedSeconds = 32;
    // A BYE for key's call passed: its relay goes 32 s after the BYE's 2xx,
    // or 64 s from now if no 2xx passes meanwhile. Repeats change nothing.
    void NoteBye(const CRelayKey &key);
    // A 2xx answer to a BYE for key's call passed (with or without its BYE
    // seen here): its relay goes 32 s from now, unless it was to go sooner.
    void NoteByeAnswered(const CRelayKey &key);
    // One second has passed: removes the relays of ended calls whose time
    // has come. The owner calls it once a second while it runs.
    void Tick();
    size_t GetCount() const { return relays_.size(); }
    // Calls visit(key, relay) for every relay, in no particular order; visit
    // must not add or remove relays.
    template <typename Visit> void ForEach(Visit &&visit) const
    {
        for (const auto &[key, relay] : relays_)
            visit(key, std::as_const(*relay));
    }

    // A reload: the table's clock (a MediaClock record) and every relay as
    // a Relay record (call, user, its socket as an index into fds, to which
    // the descriptor is appended, or none; then the relay's own fields).
    void Export(CStateWriter &writer, std::vector<int> &fds) const;
    // One MediaClock or Relay record, the reader just past its header. A
    // relay is stored with the socket fds[index] adopted and its port held,
    // and its record goes on (a relay of a blob without records starts
    // one at the import; one whose call had ended counts as recorded).
    // False with error set, and nothing stored, when the record does not
    // read; a descriptor is the relay's once adopted.
    bool ImportClock(CStateReader &reader, std::string &error);
    bool ImportRelay(CStateReader &reader, const std::vector<int> &fds, std::string &error);
    // Relays whose call has not ended: no BYE passed for it (a walk of the
    // table; for a drain's once-a-second look, not for every datagram).
    size_t RunningCalls() const;

private:
    using RelayMap = std::unordered_map<CRelayKey, std::unique_ptr<CSessionMedia>, CRelayKeyHash>;
    // Removes a relay and ends every join to or from it; its record goes
    // to the hooks with reason.
    void Remove(RelayMap::iterator it, CallEnd reason);
    void Ended(const CCallRecord &record) const;
    // Takes relay's own join (to joinedPort) out of joinedAt_.
    void ForgetJoin(const CSessionMedia &relay);
    // Sets the second at which key's relay goes, if that is sooner.
    void EndAt(const CRelayKey &key, uint64_t second);

    struct Ending {
        uint64_t second;
        CRelayKey key;
    };
    struct LaterFirst {
        bool operator()(const Ending &a, const Ending &b) const { return a.second > b.second; }
    };

    CRelayCounters counters_;
    std::vector<std::pair<int, EndedHook>> endedHooks_;
    int lastHook_ = 0;
    Clock clock_;
    std::string relayIp_;
    int tos_ = CUdpSocket::kTosUntouched;
    CRelayPolicy policy_;
    // Declared before the relays, so that it outlives every port they hold.
    CRelayPorts ports_;
    RelayMap relays_;
    // Every open relay by its port, for the far legs that name one.
    std::unordered_map<int, CSessionMedia *> byPort_;
    // Every join, by the port of the relay joined to: the relays whose far
    // leg it is.
    std::unordered_multimap<int, CSessionMedia *> joinedAt_;
    uint64_t now_ = 0; // seconds ticked so far
    // The relays of ended calls, soonest first. An entry whose relay has
    // gone, or was replaced, finds nothing to remove; at most two per relay.
    std::priority_queue<Ending, std::vector<Ending>, LaterFirst> endings_;
};
