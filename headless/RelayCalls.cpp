/*
 * Keeps one engine's call table for the status page: the constructor hooks call ends and stores
 * each ended call's row newest first, capped at kMaxEnded. Tick rebuilds the live rows from the
 * relays' current records, showing at most kMaxLive of them, earliest started first, beside the
 * ended rows. WriteState and ReadState carry only the ended rows across a reload, since the live
 * rows are rebuilt by the next Tick.
 */
#include "headless/RelayCalls.h"

#include "engine/MainObject.h"
#include "headless/CallTableWire.h"
#include "media/SessionMedia.h"
#include "media/SessionMediaList.h"
#include "state/StateReader.h"
#include "state/StateWriter.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string Bounded(const std::string &text)
{
    // Cuts text to at most kMaxText characters; a shorter string is returned whole.
    return text.substr(0, CCallSource::kMaxText);
}

// A record's row: times in ms, loss in percent, jitter in ms; -1 where the
// direction carried no RTP.
CCallSource::Call RowOf(const CCallRecord &record, int worker)
{
    CCallSource::Call call;
    call.user = Bounded(record.user);
    call.callId = Bounded(record.callId);
    call.worker = worker;
    // Integer division truncates: a startUs of 1,234,567 becomes 1234 ms.
    call.startMs = record.startUs / 1000;
    if (record.reason != CallEnd::Running) {
        call.endMs = record.endUs / 1000;
        call.endReason = std::string(CCallRecord::ReasonName(record.reason));
    }
    const CRtpFigures *directions[2] = {&record.fromUser, &record.toUser};
    for (std::size_t i = 0; i < 2; ++i) {
        call.packets[i] = static_cast<int64_t>(directions[i]->packets);
        // No RTP was expected in this direction, so its loss and jitter keep the Call's defaults.
        if (directions[i]->expected == 0)
            continue;
        // LossPpm is in parts per million, so 25,000 ppm divided by 10,000 gives 2.5 %.
        call.lossPercent[i] = static_cast<double>(directions[i]->LossPpm()) / 10000.0;
        call.jitterMs[i] = static_cast<double>(directions[i]->jitterUs) / 1000.0;
    }
    return call;
}

} // namespace

CRelayCalls::CRelayCalls(CMainObject &engine, int worker) : engine_(engine), worker_(worker)
{
    // The lambda captures this, so the hook id is kept for the destructor to remove it.
    hook_ = engine_.OnCallEnded([this](const CCallRecord &record) {
        ended_.push_front(RowOf(record, worker_));
        // Newest rows sit at the front, so pop_back drops the oldest once the cap is passed.
        if (ended_.size() > kMaxEnded)
            ended_.pop_back();
    });
}

CRelayCalls::~CRelayCalls()
{
    engine_.ForgetCallEnded(hook_);
}

void CRelayCalls::Tick(int64_t)
{
    // Without a media list there are no live calls, and the table shows none.
    std::vector<CCallRecord> live = engine_.mediaList ? engine_.mediaList->LiveRecords() : std::vector<CCallRecord>{};
    const std::size_t shown = std::min(live.size(), kMaxLive);
    const auto earlier = [](const CCallRecord &a, const CCallRecord &b) { return a.startUs < b.startUs; };
    // Only the first shown records are ordered by start time; the rest stay in unspecified order,
    // and all of them are kept in live_.
    std::partial_sort(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(shown), live.end(), earlier);
    table_.live.clear();
    for (std::size_t i = 0; i < shown; ++i)
        table_.live.push_back(RowOf(live[i], worker_));
    // Counts every live call, including those beyond kMaxLive.
    table_.liveTotal = live.size();
    table_.ended.assign(ended_.begin(), ended_.end());
    live_ = std::move(live);
}

void CRelayCalls::WriteState(CStateWriter &writer) const
{
    Table ended;
    ended.ended.assign(ended_.begin(), ended_.end());
    writer.Bytes(CallTableWire::Encode(ended));
}

bool CRelayCalls::ReadState(CStateReader &reader)
{
    std::string_view bytes;
    Table read;
    // Only ended rows are ever written, so a table with live rows is rejected; on any failure
    // nothing here changes.
    if (reader.Bytes(bytes) != CStateReader::Status::Ok || !CallTableWire::Decode(bytes, read) || !read.live.empty())
        return false;
    ended_.assign(read.ended.begin(), read.ended.end());
    // Set now so that the page shows the carried-over calls before the first Tick.
    table_.ended = read.ended;
    return true;
}
