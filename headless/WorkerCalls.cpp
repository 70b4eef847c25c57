#include "headless/WorkerCalls.h"

#include "headless/CallTableWire.h"

#include <algorithm>

bool CWorkerCalls::Take(int index, std::string_view message)
{
    if (index < 0 || static_cast<std::size_t>(index) >= workers_.size())
        return false;
    Table table;
    if (!CallTableWire::Decode(message, table))
        return false;
    // A worker speaks for itself only.
    for (Call &call : table.live)
        call.worker = index;
    for (Call &call : table.ended)
        call.worker = index;
    Worker &worker = workers_[static_cast<std::size_t>(index)];
    worker.table = std::move(table);
    worker.taken = Clock::now();
    return true;
}

CCallSource::Table CWorkerCalls::Calls() const
{
    Table merged;
    const Clock::time_point now = Clock::now();
    for (const Worker &worker : workers_) {
        const Table &table = worker.table;
        merged.ended.insert(merged.ended.end(), table.ended.begin(), table.ended.end());
        if (now - worker.taken > std::chrono::milliseconds(kStaleMs))
            continue;
        merged.live.insert(merged.live.end(), table.live.begin(), table.live.end());
        merged.liveTotal += table.liveTotal;
    }
    const auto byStart = [](const Call &a, const Call &b) { return a.startMs < b.startMs; };
    const auto byEnd = [](const Call &a, const Call &b) { return a.endMs > b.endMs; };
    std::stable_sort(merged.live.begin(), merged.live.end(), byStart);
    std::stable_sort(merged.ended.begin(), merged.ended.end(), byEnd);
    if (merged.live.size() > kMaxLive)
        merged.live.resize(kMaxLive);
    if (merged.ended.size() > kMaxEnded)
        merged.ended.resize(kMaxEnded);
    return merged;
}
