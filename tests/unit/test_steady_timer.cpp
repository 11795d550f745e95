// The loop's timers on the monotonic clock: they fire when due whatever their handlers do to
// timers, and keep their time when the wall clock is stepped back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/timer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/run/clock/SteadyClock.h"
#include "core/run/clock/SteadyTimer.h"
#include "support/TestSupport.h"

using testsupport::RunLoopFor;
using testsupport::RunLoopUntil;

namespace {

constexpr const char* kFakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

}  // namespace

TEST(SteadyTimer, FiresOnceRepeatsRestartsAndStops) {
    int once = 0, repeating = 0, stopped = 0;
    long long onceAt = 0;
    const long long start = SteadyNowMs();
    SteadyTimer a([&] {
        ++once;
        onceAt = SteadyNowMs();
    });
    SteadyTimer b([&] { ++repeating; });
    SteadyTimer c([&] { ++stopped; });
    a.StartOnce(120);
    b.Start(20);
    c.StartOnce(50);
    c.Stop();
    EXPECT_TRUE(a.IsRunning());
    ASSERT_TRUE(RunLoopUntil([&] { return once == 1 && repeating >= 5; }, 5000));
    EXPECT_GE(onceAt - start, 120) << "not before it is due";
    EXPECT_FALSE(a.IsRunning());
    b.Stop();
    const int seen = repeating;
    RunLoopFor(200);
    EXPECT_EQ(once, 1) << "a one-shot timer fires once";
    EXPECT_EQ(repeating, seen) << "a stopped timer stays quiet";
    EXPECT_EQ(stopped, 0);

    // Restarting a running timer moves its due time: it fires once, at the later time.
    int restarted = 0;
    SteadyTimer d([&] { ++restarted; });
    d.StartOnce(50);
    const long long restartAt = SteadyNowMs();
    d.StartOnce(250);
    ASSERT_TRUE(RunLoopUntil([&] { return restarted == 1; }, 5000));
    EXPECT_GE(SteadyNowMs() - restartAt, 250);
    RunLoopFor(100);
    EXPECT_EQ(restarted, 1);
}

// A process group ender deletes itself from its own tick, and ending one test may delete another
// object's timer that is due in the same dispatch: neither may crash or fire a deleted handler.
TEST(SteadyTimer, HandlersMayDeleteTheirOwnOrAnotherDueTimer) {
    std::vector<std::string> fired;
    auto victim = std::make_unique<SteadyTimer>([&] { fired.push_back("victim"); });
    std::unique_ptr<SteadyTimer> self;
    auto killer = std::make_unique<SteadyTimer>();
    killer->SetHandler([&] {
        fired.push_back("killer");
        victim.reset();
        killer.reset();  // its own timer, from inside its handler
    });
    self = std::make_unique<SteadyTimer>([&] {
        fired.push_back("self");
        self->StartOnce(30);  // restarted from its handler: fires again later, not at once
    });
    // Due at the same moment: whichever runs first, the killer's deletion holds.
    killer->StartOnce(40);
    victim->StartOnce(40);
    self->StartOnce(40);
    ASSERT_TRUE(RunLoopUntil([&] { return std::count(fired.begin(), fired.end(), "self") >= 3; }, 5000));
    EXPECT_EQ(std::count(fired.begin(), fired.end(), "killer"), 1);
    EXPECT_LE(std::count(fired.begin(), fired.end(), "victim"), 1);
    if (std::count(fired.begin(), fired.end(), "victim") == 1)
        EXPECT_LT(std::find(fired.begin(), fired.end(), "victim") - fired.begin(),
                  std::find(fired.begin(), fired.end(), "killer") - fired.begin())
            << "a deleted timer never fires";
    EXPECT_FALSE(killer);
    EXPECT_FALSE(victim);
    self.reset();
}

// Run by the next test in a child process whose wall clock libfaketime can step.
TEST(SteadyTimerChild, KeepsTimeAcrossAStepBack) {
    const char* stepFile = std::getenv("TANDREL_CLOCK_STEP_FILE");
    if (!stepFile) GTEST_SKIP() << "run by SteadyTimer.KeepsTimeWhenTheWallClockIsSteppedBack";
    int steady = 0, wall = 0;
    SteadyTimer steadyTimer([&] { ++steady; });
    wxTimer wallTimer;
    wallTimer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { ++wall; });
    steadyTimer.StartOnce(300);
    wallTimer.StartOnce(300);
    const std::time_t before = std::time(nullptr);
    testsupport::WriteFile(stepFile, "-1h\n");
    const std::time_t after = std::time(nullptr);
    ASSERT_LT(after, before - 3500) << "the wall clock was not stepped back";
    const long long armedAt = SteadyNowMs();
    EXPECT_TRUE(RunLoopUntil([&] { return steady == 1; }, 3000)) << "the steady timer did not fire";
    EXPECT_LT(SteadyNowMs() - armedAt, 1500);
    // Armed after the step (as the drain timer is, every 10 ms): on time as well.
    int later = 0;
    SteadyTimer laterTimer([&] { ++later; });
    const long long laterAt = SteadyNowMs();
    laterTimer.StartOnce(100);
    EXPECT_TRUE(RunLoopUntil([&] { return later == 1; }, 3000)) << "a timer armed after the step did not fire";
    EXPECT_LT(SteadyNowMs() - laterAt, 1500);
    // What the agent's timers did before: wxBase's console timers wait for the wall clock.
    std::printf("wx console timer fired after the step: %s\n", wall ? "yes" : "no");
}

TEST(SteadyTimer, KeepsTimeWhenTheWallClockIsSteppedBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The clock library must be preloaded, and a sanitizer's runtime refuses to come after it;
    // the plain build and the real program's clock check (headless-clock-step) cover this.
    GTEST_SKIP() << "not under a sanitizer: the preloaded clock library would come before its runtime";
#endif
    if (access(kFakeTimeLibrary, R_OK) != 0)
        GTEST_SKIP() << "libfaketime is not installed (package faketime)";
    testsupport::TempDir dir;
    const std::string stepFile = dir / "step";
    testsupport::WriteFile(stepFile, "+0\n");
    const std::string log = dir / "child.log";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("LD_PRELOAD", kFakeTimeLibrary, 1);
        setenv("FAKETIME_TIMESTAMP_FILE", stepFile.c_str(), 1);
        setenv("FAKETIME_NO_CACHE", "1", 1);
        setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
        setenv("TANDREL_CLOCK_STEP_FILE", stepFile.c_str(), 1);
        if (!freopen(log.c_str(), "w", stdout) || dup2(fileno(stdout), 2) < 0) _exit(126);
        execl("/proc/self/exe", "unit_tests", "--gtest_filter=SteadyTimerChild.KeepsTimeAcrossAStepBack",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string output = testsupport::ReadFile(log);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}
