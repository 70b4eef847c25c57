// The supervisor in this process over stand-in workers (tests/support/
// FakeWorker.cpp): it never waits for a worker on the loop, so timers and
// signals go on while a worker takes its time to end, and a worker that hangs
// in its teardown is killed after the limit and started again. A reload
// whose successor does not come to serve, or whose worker ends meanwhile,
// fails and leaves the workers as they were (a worker that ended is started
// again as always).
#include "headless/WorkerSupervisor.h"

#include "mock/TestLoop.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// True while the process runs (a zombie, ended but not reaped, does not).
bool Runs(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The pids of this process's children that run now.
std::vector<pid_t> RunningChildren()
{
    std::vector<pid_t> pids;
    std::ifstream tasks("/proc/self/task/" + std::to_string(getpid()) + "/children");
    for (pid_t pid; tasks >> pid;)
        if (Runs(pid))
            pids.push_back(pid);
    return pids;
}

class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override { port_ = CTestLoop::FreeUdpPort(); }

    CWorkerSupervisor::Limits limits_{.silenceMs = 10000, .teardownMs = 500, .quickEndMs = 200, .stopMs = 8000};
    int port_ = 0;
};

TEST_F(SupervisorTest, TheLoopRunsWhileAWorkerTakesItsTimeToEnd)
{
    CWorkerSupervisor supervisor({"slow", "1500"}, 2, limits_, STS_FAKE_WORKER);
    bool served = false;
    bool finished = false;
    bool failed = true;
    supervisor.OnServing([&] { served = true; });
    supervisor.OnFinished([&](bool whether) {
        finished = true;
        failed = whether;
    });
    std::string error;
    ASSERT_TRUE(supervisor.Start(port_, error)) << error;
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return served; }, 5000ms));
    const std::vector<pid_t> workers = RunningChildren();
    ASSERT_EQ(workers.size(), 2u);

    // A timer of the same loop counts its turns while a worker is still in
    // its 1.5 s teardown: a supervisor that waited for it would stop them.
    int turnsWhileEnding = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        for (const pid_t worker : workers)
            if (Runs(worker)) {
                ++turnsWhileEnding;
                break;
            }
    });
    tick.start(50);
    supervisor.Stop();
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return finished; }, 10000ms));
    EXPECT_FALSE(failed);
    EXPECT_GE(turnsWhileEnding, 10);
    for (const pid_t worker : workers)
        EXPECT_FALSE(Runs(worker)) << worker;
    EXPECT_TRUE(RunningChildren().empty());
}

TEST_F(SupervisorTest, AWorkerHangingInItsTeardownIsKilledAndStartedAgain)
{
    CWorkerSupervisor supervisor({"hang"}, 2, limits_, STS_FAKE_WORKER);
    bool served = false;
    supervisor.OnServing([&] { served = true; });
    std::string error;
    ASSERT_TRUE(supervisor.Start(port_, error)) << error;
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return served; }, 5000ms));
    const std::vector<pid_t> before = RunningChildren();
    ASSERT_EQ(before.size(), 2u);

    // It ends on its own (not through the supervisor): it closes its line
    // and never exits.
    const pid_t hanging = before[0];
    int turnsWhileHanging = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { turnsWhileHanging += Runs(hanging) ? 1 : 0; });
    tick.start(50);
    ASSERT_EQ(kill(hanging, SIGTERM), 0);
    ASSERT_TRUE(CTestLoop::PumpUntil(
        [&] {
            const auto figures = supervisor.Figures();
            return figures.restarts == 1 && figures.serving == 2;
        },
        5000ms))
        << "restarts " << supervisor.Figures().restarts << ", serving " << supervisor.Figures().serving;
    EXPECT_FALSE(Runs(hanging));
    // Killed after the teardown limit (0.5 s, checked every second), with
    // the loop turning all the while.
    EXPECT_GE(turnsWhileHanging, 5);
    const std::vector<pid_t> after = RunningChildren();
    EXPECT_EQ(after.size(), 2u);
    EXPECT_NE(std::find(after.begin(), after.end(), before[1]), after.end()) << "the other worker went on";
    // The worker that ended still counts in the sums: its user is gone, and
    // the new worker's is there.
    EXPECT_EQ(supervisor.Sum().users, 2u);
}

TEST_F(SupervisorTest, AReloadThatCannotCompleteLeavesTheWorkersAndAnEndedWorkerIsStartedAgain)
{
    limits_.successorMs = 1500;
    CWorkerSupervisor supervisor({"quick"}, 2, limits_, STS_FAKE_WORKER);
    bool served = false;
    supervisor.OnServing([&] { served = true; });
    std::vector<std::string> outcomes;
    supervisor.OnReloaded([&](bool ok, const std::string &why) { outcomes.push_back(ok ? "ok" : why); });
    std::string error;
    ASSERT_TRUE(supervisor.Start(port_, error)) << error;
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return served; }, 5000ms));
    const std::vector<pid_t> workers = RunningChildren();
    ASSERT_EQ(workers.size(), 2u);

    // A successor that never serves is killed at the limit.
    std::string why;
    ASSERT_TRUE(supervisor.Reload(STS_FAKE_WORKER, why)) << why;
    EXPECT_FALSE(supervisor.Reload(STS_FAKE_WORKER, why)) << "one at a time";
    EXPECT_EQ(why, "a reload is in progress");
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return outcomes.size() == 1; }, 5000ms));
    EXPECT_NE(outcomes[0].find("was killed by SIGKILL before it served"), std::string::npos) << outcomes[0];
    EXPECT_FALSE(supervisor.IsReloading());
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return RunningChildren() == workers; }, 5000ms))
        << "the successor is reaped and the workers are those of before";
    EXPECT_EQ(supervisor.Figures().restarts, 0u);

    // The worker whose turn it is ends: the reload fails, its successor is
    // ended, and the worker is started again as any worker is.
    ASSERT_TRUE(supervisor.Reload(STS_FAKE_WORKER, why)) << why;
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return RunningChildren().size() == 3; }, 5000ms));
    ASSERT_EQ(kill(workers[0], SIGKILL), 0);
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return outcomes.size() == 2; }, 5000ms));
    EXPECT_NE(outcomes[1].find("was killed by SIGKILL during its reload"), std::string::npos) << outcomes[1];
    ASSERT_TRUE(CTestLoop::PumpUntil(
        [&] {
            const auto figures = supervisor.Figures();
            return figures.restarts == 1 && figures.serving == 2 && RunningChildren().size() == 2;
        },
        5000ms));
    const std::vector<pid_t> after = RunningChildren();
    EXPECT_NE(std::find(after.begin(), after.end(), workers[1]), after.end()) << "the other worker went on";
    EXPECT_EQ(std::find(after.begin(), after.end(), workers[0]), after.end());
}

} // namespace
