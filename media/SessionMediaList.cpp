// The relay table, the join of two tunnel users' relays, and the idle sweep.
#include "media/SessionMediaList.h"

#include "media/SessionMedia.h"
#include "state/StateReader.h"
#include "state/StateWriter.h"

#include <netinet/in.h>

#include <chrono>

#include <vector>

namespace {
// Keeps one relay per call and tunnel user in relays_, which owns them, plus two indexes over the
// same objects: byPort_ maps each opened relay's port to it, and joinedAt_ maps a joined port to
// every relay using that port as its far leg. Relays are born in AddMedia and leave through
// Remove, which sends the final record to the hooks unless one already went, ends joins in both
// directions, then drops the port entry and the relay. Records are stamped by Now() in Unix
// microseconds, while call endings are scheduled on now_, the count of Tick() seconds, in the
// endings_ heap.
constexpr int kFromServer = 0;
}

CSessionMediaList::CSessionMediaList(const CRelayCounters &counters) : counters_(counters) {}
CSessionMediaList::~CSessionMediaList() = default;

CSessionMedia *CSessionMediaList::FindMedia(const CRelayKey &key) const
{
    auto it = relays_.find(key);
    return it == relays_.end() ? nullptr : it->second.get();
}

CSessionMedia *CSessionMediaList::AddMedia(const CRelayKey &key)
{
    // operator[] stores an empty slot on first use, so a second call with the same key returns the
    // existing relay without opening another socket.
    auto &slot = relays_[key];
    if (!slot) {
        slot = std::make_unique<CSessionMedia>();
        slot->relayIp = relayIp_;
        slot->callID = key.callID;
        slot->user = key.user;
        slot->startUs = Now();
        slot->SetCounters(counters_);
        slot->SetPolicy(&policy_);
        // A relay whose socket does not open is still stored and returned, but gets no byPort_
        // entry, so no server SDP can join another relay to it.
        if (slot->OpenSocket(ports_) == CSocketRTP::OpenResult::Opened) {
            byPort_[slot->relayPort] = slot.get();
            // Marking is a wish to the network: a kernel that refuses it
            // leaves the relay relaying unmarked.
            slot->SetTos(tos_);
        }
    }
    return slot.get();
}

int CSessionMediaList::ProcessSDP(CSessionMedia &relay, int direction, std::string_view text, std::string &output)
{
    const int result = relay.ProcessSDP(direction, text, output);
    // Joins only for server SDP naming a different live relay of the same call. A relay already
    // joined to that port is left alone, so a repeated SDP adds no duplicate joinedAt_ entry.
    if (direction == kFromServer && relay.remotePort > 0) {
        auto sibling = byPort_.find(relay.remotePort);
        if (sibling != byPort_.end() && sibling->second != &relay && sibling->second->callID == relay.callID &&
            relay.joinedPort != relay.remotePort) {
            // Must run before JoinFarRelay: ForgetJoin looks the entry up under the old
            // joinedPort. For example, a relay joined at 40002 whose new SDP names 40010 loses its
            // 40002 entry and is entered again under 40010.
            ForgetJoin(relay);
            relay.JoinFarRelay(relay.remotePort);
            joinedAt_.emplace(relay.joinedPort, &relay);
        }
    }
    return result;
}

void CSessionMediaList::RemoveMedia(const CRelayKey &key, CallEnd reason)
{
    auto it = relays_.find(key);
    if (it != relays_.end())
        Remove(it, reason);
}

void CSessionMediaList::RemoveAll(CallEnd reason)
{
    // Remove erases the first entry each pass, so the loop always restarts from a valid begin()
    // and ends once the table is empty.
    while (!relays_.empty())
        Remove(relays_.begin(), reason);
}

int64_t CSessionMediaList::Now() const
{
    if (clock_)
        return clock_();
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void CSessionMediaList::NoteAnswered(const CRelayKey &key)
{
    CSessionMedia *relay = FindMedia(key);
    if (relay != nullptr && relay->answeredUs == 0)
        relay->answeredUs = Now();
}

void CSessionMediaList::NoteRefused(const CRelayKey &key)
{
    if (endedHooks_.empty())
        return;
    CCallRecord record;
    record.callId = key.callID;
    record.user = key.user;
    record.startUs = Now();
    record.endUs = record.startUs;
    record.reason = CallEnd::RelayRefused;
    Ended(record);
}

CCallRecord CSessionMediaList::RecordOf(const CSessionMedia &relay, CallEnd reason) const
{
    CCallRecord record;
    record.callId = relay.callID;
    record.user = relay.user;
    record.relayPort = relay.relayPort;
    if (relay.IsUserLearnt()) {
        record.userIp = relay.userIp;
        record.userPort = relay.userPort;
    }
    if (relay.IsRemoteLearnt()) {
        record.farIp = relay.remoteIp;
        record.farPort = relay.remotePort;
    }
    record.startUs = relay.startUs;
    record.answeredUs = relay.answeredUs;
    // A call ends with its BYE, whenever its relay goes.
    record.endUs = relay.byeUs != 0 && reason != CallEnd::Running ? relay.byeUs : Now();
    record.reason = reason;
    record.fromUser = relay.userToFar.Figures();
    record.toUser = relay.farToUser.Figures();
    return record;
}

std::vector<CCallRecord> CSessionMediaList::LiveRecords() const
{
    std::vector<CCallRecord> records;
    records.reserve(relays_.size());
    for (const auto &[key, relay] : relays_)
        if (!relay->recorded)
            records.push_back(RecordOf(*relay, CallEnd::Running));
    return records;
}

void CSessionMediaList::Ended(const CCallRecord &record) const
{
    for (const auto &[id, hook] : endedHooks_)
        hook(record);
}

void CSessionMediaList::ForgetJoin(const CSessionMedia &relay)
{
    auto [first, last] = joinedAt_.equal_range(relay.joinedPort);
    // Only this relay's own entry is erased. Other relays joined to the same port keep theirs.
    for (auto join = first; join != last; ++join) {
        if (join->second == &relay) {
            joinedAt_.erase(join);
            return;
        }
    }
}

void CSessionMediaList::Remove(RelayMap::iterator it, CallEnd reason)
{
    CSessionMedia &relay = *it->second;
    // The record is taken before any unlinking, so it still carries both legs.
    if (!relay.recorded && !endedHooks_.empty())
        Ended(RecordOf(relay, reason));
    ForgetJoin(relay);
    // The relays joined to this one lose their far leg with it: its port
    // may be anyone's from now on.
    if (relay.relayPort != 0) {
        auto [first, last] = joinedAt_.equal_range(relay.relayPort);
        // Each joined relay's joinedPort becomes 0, so its own later ForgetJoin looks under port 0
        // and finds nothing. The whole range is then erased in one step.
        for (auto join = first; join != last; ++join)
            join->second->LeaveFarRelay();
        joinedAt_.erase(first, last);
    }
    auto port = byPort_.find(relay.relayPort);
    // The entry is erased only while it still points at this relay.
    if (port != byPort_.end() && port->second == &relay)
        byPort_.erase(port);
    relays_.erase(it);
}

void CSessionMediaList::RemoveIdleMedia()
{
    // Collect first, remove after the visit: erasing while iterating would
    // disturb the visit of the entries that remain.
    std::vector<CRelayKey> idleCalls;
    for (auto &[key, relay] : relays_) {
        // OnReceiveData resets idle to 0. A relay still marked here heard nothing since the
        // previous sweep.
        if (relay->idle)
            idleCalls.push_back(key);
        else
            relay->idle = 1;
    }
    for (const CRelayKey &key : idleCalls) {
        auto it = relays_.find(key);
        if (it != relays_.end())
            Remove(it, CallEnd::Silence);
    }
}

void CSessionMediaList::EndAt(const CRelayKey &key, uint64_t second)
{
    CSessionMedia *relay = FindMedia(key);
    // Only a sooner second is taken. For example, with endsAt at 100, second 80 replaces it and
    // 120 is ignored. The heap entry for 100 stays and is skipped in Tick.
    if (relay == nullptr || (relay->endsAt != 0 && relay->endsAt <= second))
        return;
    relay->endsAt = second;
    endings_.push({second, key});
}

// One second more than the period: a tick can come just after the event, and
// the relay must stay for the whole period.
void CSessionMediaList::NoteBye(const CRelayKey &key)
{
    CSessionMedia *relay = FindMedia(key);
    if (relay != nullptr && relay->byeUs == 0)
        relay->byeUs = Now();
    // With now_ at 10 this sets 75, 2 × 32 + 1 seconds on. A second BYE finds endsAt set and
    // changes nothing.
    if (relay != nullptr && relay->endsAt == 0)
        EndAt(key, now_ + 2 * kEndedSeconds + 1);
}

void CSessionMediaList::NoteByeAnswered(const CRelayKey &key)
{
    // The call ended with the BYE: its record goes now, not when the relay
    // goes 32 s later, and the relay stays only for retransmissions.
    if (CSessionMedia *relay = FindMedia(key); relay != nullptr && !relay->recorded) {
        if (relay->byeUs == 0)
            relay->byeUs = Now();
        relay->recorded = true;
        if (!endedHooks_.empty())
            Ended(RecordOf(*relay, CallEnd::Bye));
    }
    // Runs even for a relay already recorded. With now_ at 10 after a BYE that set 75, this sets
    // 43, the sooner second.
    EndAt(key, now_ + kEndedSeconds + 1);
}

size_t CSessionMediaList::RunningCalls() const
{
    size_t running = 0;
    for (const auto &[key, relay] : relays_)
        if (relay->endsAt == 0)
            ++running;
    return running;
}

void CSessionMediaList::Tick()
{
    ++now_;
    // A popped entry removes its relay only if the relay's current endsAt is due. This discards
    // entries left behind when EndAt moved the time or the key now holds a different relay. Remove
    // sends no second record for a relay already recorded.
    while (!endings_.empty() && endings_.top().second <= now_) {
        const CRelayKey key = endings_.top().key;
        endings_.pop();
        auto it = relays_.find(key);
        if (it != relays_.end() && it->second->endsAt != 0 && it->second->endsAt <= now_)
            Remove(it, CallEnd::ByeUnanswered);
    }
}

void CSessionMediaList::Export(CStateWriter &writer, std::vector<int> &fds) const
{
    writer.Begin(static_cast<uint16_t>(StateFormat::Record::MediaClock));
    writer.Number(now_);
    writer.End();
    for (const auto &[key, relay] : relays_) {
        const int fd = relay->Descriptor();
        writer.Begin(static_cast<uint16_t>(StateFormat::Record::Relay));
        writer.Bytes(key.callID);
        writer.Bytes(key.user);
        // The index written is the position the descriptor will take in fds. It is appended only
        // when the record closes, so indexes and fds stay in step.
        writer.Number(fd >= 0 ? fds.size() : StateFormat::kNoDescriptor);
        relay->WriteState(writer);
        if (writer.End() && fd >= 0)
            fds.push_back(fd);
    }
}

bool CSessionMediaList::ImportClock(CStateReader &reader, std::string &error)
{
    uint64_t now = 0;
    if (reader.Number(now) != CStateReader::Status::Ok) {
        error = "the relays' clock does not read";
        return false;
    }
    now_ = now;
    return true;
}

bool CSessionMediaList::ImportRelay(CStateReader &reader, const std::vector<int> &fds, std::string &error)
{
    using Status = CStateReader::Status;
    constexpr std::size_t kMaxKeyText = 1024;
    std::string_view callID;
    std::string_view user;
    uint64_t index = 0;
    if (reader.Bytes(callID) != Status::Ok || reader.Bytes(user) != Status::Ok || reader.Number(index) != Status::Ok ||
        callID.size() > kMaxKeyText || user.size() > kMaxKeyText ||
        (index != StateFormat::kNoDescriptor && index >= fds.size())) {
        error = "a relay record does not read";
        return false;
    }
    CRelayKey key{std::string(callID), std::string(user)};
    if (relays_.count(key) != 0) {
        error = "a relay is handed over twice";
        return false;
    }
    auto relay = std::make_unique<CSessionMedia>();
    bool recordRead = false;
    if (!relay->ReadState(reader, recordRead)) {
        error = "a relay record does not read";
        return false;
    }
    if (!recordRead) {
        // A blob of a build before records were handed over: the record
        // starts again here. A call that had ended most likely had its
        // record go already (at its BYE's 2xx); a second one, from the
        // reload on, would count it twice.
        relay->startUs = Now();
        // The record starts at the import, and a relay whose call had already ended is marked
        // recorded so its end sends nothing.
        relay->recorded = relay->endsAt != 0;
    }
    relay->callID = key.callID;
    relay->user = key.user;
    relay->SetCounters(counters_);
    relay->SetPolicy(&policy_);
    // If adoption fails, the relay is discarded along with its unique_ptr, and the table is
    // unchanged.
    if (index != StateFormat::kNoDescriptor && !relay->AdoptSocket(fds[index], ports_)) {
        error = "a relay's socket cannot be watched";
        return false;
    }
    CSessionMedia *stored = relay.get();
    if (stored->relayPort != 0)
        byPort_[stored->relayPort] = stored;
    // An ended call is queued again at its restored second, so Tick still removes it.
    if (stored->endsAt != 0)
        endings_.push({stored->endsAt, key});
    relays_.emplace(std::move(key), std::move(relay));
    return true;
}
