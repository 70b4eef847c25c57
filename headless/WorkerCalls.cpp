/*
 * Keeps, for each worker, the last whole call table it sent and the live record lines of its last
 * complete paged snapshot. Take routes a message by its form: a table replaces the worker's table
 * and stamps the time, a page goes through TakePage, which gathers lines until the snapshot's last
 * page. Calls and LiveCallsJson read that per-worker state and leave out live data from any worker
 * whose last table is older than kStaleMs.
 */
#include "headless/WorkerCalls.h"

#include "headless/CallTableWire.h"

#include <algorithm>

bool CWorkerCalls::Take(int index, std::string_view message)
{
    if (index < 0 || static_cast<std::size_t>(index) >= workers_.size())
        return false;
    if (!CallTableWire::IsTable(message))
        return TakePage(workers_[static_cast<std::size_t>(index)], message);
    Table table;
    // A table that fails to decode is refused and the worker keeps its previous table and time.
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
        // For example, with kStaleMs at 3000, a table taken 4 s ago still adds its ended calls but
        // neither its live calls nor its liveTotal.
        if (now - worker.taken > std::chrono::milliseconds(kStaleMs))
            continue;
        merged.live.insert(merged.live.end(), table.live.begin(), table.live.end());
        merged.liveTotal += table.liveTotal;
    }
    const auto byStart = [](const Call &a, const Call &b) { return a.startMs < b.startMs; };
    const auto byEnd = [](const Call &a, const Call &b) { return a.endMs > b.endMs; };
    // Stable sorts keep worker order among equal times, and the cuts below come after sorting, so
    // the oldest live and latest ended calls survive.
    std::stable_sort(merged.live.begin(), merged.live.end(), byStart);
    std::stable_sort(merged.ended.begin(), merged.ended.end(), byEnd);
    if (merged.live.size() > kMaxLive)
        merged.live.resize(kMaxLive);
    if (merged.ended.size() > kMaxEnded)
        merged.ended.resize(kMaxEnded);
    return merged;
}

bool CWorkerCalls::TakePage(Worker &worker, std::string_view message)
{
    CallTableWire::LivePage page;
    if (!CallTableWire::DecodeLive(message, page))
        return false;
    // Pages come in order on the line; one lost spoils its snapshot, and
    // the last complete one stays until the next.
    if (page.page == 0) {
        worker.gathering.clear();
        worker.snapshot = page.snapshot;
        worker.inSnapshot = true;
    } else if (!worker.inSnapshot || page.snapshot != worker.snapshot || page.page != worker.nextPage) {
        worker.inSnapshot = false;
        worker.gathering.clear();
        return true;
    }
    worker.gathering.append(page.lines);
    worker.nextPage = static_cast<uint16_t>(page.page + 1);
    if (page.last) {
        worker.live.swap(worker.gathering);
        worker.gathering.clear();
        worker.inSnapshot = false;
    }
    return true;
}

std::string CWorkerCalls::LiveCallsJson() const
{
    std::string out = "[";
    bool first = true;
    const Clock::time_point now = Clock::now();
    for (const Worker &worker : workers_) {
        if (now - worker.taken > std::chrono::milliseconds(kStaleMs))
            continue;
        std::string_view lines = worker.live;
        while (!lines.empty()) {
            // A last line with no newline gives npos, so it is appended whole and ends the loop.
            const std::size_t end = lines.find('\n');
            out += first ? "\n" : ",\n";
            out.append(lines.substr(0, end));
            first = false;
            lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        }
    }
    out += "\n]\n";
    return out;
}
