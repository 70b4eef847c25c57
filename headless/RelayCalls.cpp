#include "headless/RelayCalls.h"

#include "engine/MainObject.h"
#include "media/SessionMedia.h"
#include "media/SessionMediaList.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string Bounded(const std::string &text)
{
    return text.substr(0, CCallSource::kMaxText);
}

} // namespace

CRelayCalls::CRelayCalls(const CMainObject &engine, int worker) : engine_(engine), worker_(worker) {}

void CRelayCalls::Tick(int64_t nowMs)
{
    ++ticks_;
    if (engine_.mediaList)
        engine_.mediaList->ForEach([this, nowMs](const CRelayKey &key, const CSessionMedia &) {
            auto [it, added] = seen_.try_emplace(key);
            if (added)
                it->second.startMs = nowMs;
            it->second.tick = ticks_;
        });

    std::vector<const std::pair<const CRelayKey, Seen> *> live;
    live.reserve(seen_.size());
    for (auto it = seen_.begin(); it != seen_.end();) {
        if (it->second.tick == ticks_) {
            live.push_back(&*it);
            ++it;
            continue;
        }
        Call call;
        call.user = Bounded(it->first.user);
        call.callId = Bounded(it->first.callID);
        call.worker = worker_;
        call.startMs = it->second.startMs;
        call.endMs = nowMs;
        call.endReason = "closed";
        ended_.push_front(std::move(call));
        if (ended_.size() > kMaxEnded)
            ended_.pop_back();
        it = seen_.erase(it);
    }

    const std::size_t shown = std::min(live.size(), kMaxLive);
    const auto earlier = [](const auto *a, const auto *b) { return a->second.startMs < b->second.startMs; };
    std::partial_sort(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(shown), live.end(), earlier);
    table_.live.clear();
    for (std::size_t i = 0; i < shown; ++i) {
        Call call;
        call.user = Bounded(live[i]->first.user);
        call.callId = Bounded(live[i]->first.callID);
        call.worker = worker_;
        call.startMs = live[i]->second.startMs;
        table_.live.push_back(std::move(call));
    }
    table_.liveTotal = live.size();
    table_.ended.assign(ended_.begin(), ended_.end());
}
