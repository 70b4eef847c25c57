// The calls of one engine for the status page, from the relays' own call
// records: live rows from each relay's record so far, ended rows from the
// records the relay table hands out when a relay ends, with their reason.
// Engine thread only.
#pragma once

#include "headless/CallSource.h"
#include "records/CallRecord.h"

#include <cstdint>
#include <deque>
#include <vector>

class CMainObject;
class CStateReader;
class CStateWriter;

class CRelayCalls : public CCallSource {
public:
    // worker: the index shown beside every call, -1 without workers.
    explicit CRelayCalls(CMainObject &engine, int worker = -1);
    ~CRelayCalls() override;
    CRelayCalls(const CRelayCalls &) = delete;
    CRelayCalls &operator=(const CRelayCalls &) = delete;

    // Once a second: prepares the table from the live relays' records
    // (nowMs is not needed: records carry their own times). Visits every relay.
    void Tick(int64_t nowMs);
    Table Calls() const override { return table_; }
    // Every live relay's whole record as the last Tick took it.
    const std::vector<CCallRecord> &LiveRecords() const { return live_; }

    // A reload, so that the page's ended calls outlive it: the ended rows as
    // one bytes field (CallTableWire's layout: the same host reads it).
    // ReadState takes them in place of its own and returns false, keeping
    // its own, when they do not read.
    void WriteState(CStateWriter &writer) const;
    bool ReadState(CStateReader &reader);

private:
    CMainObject &engine_;
    int worker_;
    int hook_ = 0;
    std::deque<Call> ended_;
    Table table_;
    std::vector<CCallRecord> live_;
};
