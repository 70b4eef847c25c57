// The relay table, the join of two tunnel users' relays, and the idle sweep.
#include "media/SessionMediaList.h"

#include "media/SessionMedia.h"

#include <netinet/in.h>

#include <chrono>

#include <vector>

namespace {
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
    auto &slot = relays_[key];
    if (!slot) {
        slot = std::make_unique<CSessionMedia>();
        slot->relayIp = relayIp_;
        slot->callID = key.callID;
        slot->user = key.user;
        slot->startUs = Now();
        slot->SetCounters(counters_);
        slot->SetPolicy(&policy_);
        if (slot->OpenSocket(ports_) == CSocketRTP::OpenResult::Opened)
            byPort_[slot->relayPort] = slot.get();
    }
    return slot.get();
}

int CSessionMediaList::ProcessSDP(CSessionMedia &relay, int direction, std::string_view text, std::string &output)
{
    const int result = relay.ProcessSDP(direction, text, output);
    if (direction == kFromServer && relay.remotePort > 0) {
        auto sibling = byPort_.find(relay.remotePort);
        if (sibling != byPort_.end() && sibling->second != &relay && sibling->second->callID == relay.callID &&
            relay.joinedPort != relay.remotePort) {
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
    if (!relay.recorded && !endedHooks_.empty())
        Ended(RecordOf(relay, reason));
    ForgetJoin(relay);
    // The relays joined to this one lose their far leg with it: its port
    // may be anyone's from now on.
    if (relay.relayPort != 0) {
        auto [first, last] = joinedAt_.equal_range(relay.relayPort);
        for (auto join = first; join != last; ++join)
            join->second->LeaveFarRelay();
        joinedAt_.erase(first, last);
    }
    auto port = byPort_.find(relay.relayPort);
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
    EndAt(key, now_ + kEndedSeconds + 1);
}

void CSessionMediaList::Tick()
{
    ++now_;
    while (!endings_.empty() && endings_.top().second <= now_) {
        const CRelayKey key = endings_.top().key;
        endings_.pop();
        auto it = relays_.find(key);
        if (it != relays_.end() && it->second->endsAt != 0 && it->second->endsAt <= now_)
            Remove(it, CallEnd::ByeUnanswered);
    }
}
