// The supervisor's view of its workers' calls, for the status page: the
// last table each worker sent, merged into one (live calls oldest first,
// ended calls latest first, within the page's bounds); and for GET /calls
// every worker's live calls as whole records, from the last snapshot each
// sent complete. A worker silent for kStaleMs (ended, or hanging) keeps its
// ended calls on show but no longer its live ones. Supervisor thread.
#pragma once

#include "headless/CallSource.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CWorkerCalls : public CCallSource {
public:
    static constexpr int kStaleMs = 3000;

    explicit CWorkerCalls(int workers) : workers_(static_cast<std::size_t>(workers)) {}

    // A message from worker index: taken when it is a whole call table or
    // a page of live records. False when it is neither.
    bool Take(int index, std::string_view message);
    Table Calls() const override;
    // The body of GET /calls: every worker's live calls as a JSON array,
    // one record a line, in the form one engine gives.
    std::string LiveCallsJson() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Worker {
        Table table;
        Clock::time_point taken;
        std::string live;      // record lines of the last complete snapshot
        std::string gathering; // those of the snapshot arriving
        uint32_t snapshot = 0; // the one arriving, and its next page
        uint16_t nextPage = 0;
        bool inSnapshot = false;
    };
    bool TakePage(Worker &worker, std::string_view message);
    std::vector<Worker> workers_;
};
