// The supervisor's view of its workers' calls, for the status page: the
// last table each worker sent, merged into one (live calls oldest first,
// ended calls latest first, within the page's bounds). A worker silent for
// kStaleMs (ended, or hanging) keeps its ended calls on show but no longer
// its live ones. Supervisor thread.
#pragma once

#include "headless/CallSource.h"

#include <chrono>
#include <string_view>
#include <vector>

class CWorkerCalls : public CCallSource {
public:
    static constexpr int kStaleMs = 3000;

    explicit CWorkerCalls(int workers) : workers_(static_cast<std::size_t>(workers)) {}

    // A message from worker index: taken when it is a whole call table.
    // False when it is not one.
    bool Take(int index, std::string_view message);
    Table Calls() const override;

private:
    using Clock = std::chrono::steady_clock;
    struct Worker {
        Table table;
        Clock::time_point taken;
    };
    std::vector<Worker> workers_;
};
