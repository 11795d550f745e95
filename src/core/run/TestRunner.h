// One build test as a child process: its launch, live output, time limit, why it ended, when it
// started, and the record of its process group that lets the next agent end what a killed one
// left behind. Event loop (GUI) thread only.
#pragma once

#include <time.h>

#include <functional>
#include <string>

#include "core/run/process/ChildProcessClient.h"
#include "core/run/clock/DeadlineTimer.h"
#include "core/run/ExecutionEnv.h"
#include "core/run/TestEnd.h"

class ChildProcess;

class TestRunner : private ChildProcessClient {
public:
    using EndHandler = std::function<void(OutputBuffer& output, OutputBuffer& errors)>;
    // The test's process group and its leader's start time, once it runs: whoever journals the
    // test records them, so that an agent started after this one was killed can end the group.
    using GroupHandler = std::function<void(long pgid, unsigned long long leaderStart)>;

    TestRunner(RunListener& listener, GroupHandler onGroup, EndHandler onEnded);
    ~TestRunner() override;
    TestRunner(const TestRunner&) = delete;
    TestRunner& operator=(const TestRunner&) = delete;

    // A new test is about to start: notes its start time (results older than it are not this
    // test's). An end reason set since the hand-out (a stop) is kept.
    // label names the test in log lines (its spec file).
    void BeginTest(const std::string& label);
    // Starts the command. False when no process was started: error says why. A test already
    // ended (a stop between its hand-out and now) is not started either.
    bool Start(const std::string& command, const ExecutionEnv& env, int limitSeconds, int killGraceSeconds,
               std::string& error);
    // Ends the running test's group (TERM, the grace, KILL); the end handler follows. The first
    // reason wins: a test ended by its limit stays so when a stop follows. With no process
    // running, the reason is kept for the test about to start.
    void End(TestEnd why, int killGraceSeconds);
    // Blocking, for a quit that cannot wait for the loop.
    void EndNow(int killGraceSeconds);
    bool Running() const;

    TestEnd EndReason() const { return m_end; }
    // The test's result was handled: the next test starts with a clean end reason.
    void ClearEnd() { m_end = TestEnd::Normal; }
    // "the test exceeded the time limit of N s" / "the test was stopped on the agent"; empty for a normal end.
    std::string EndReasonText() const;
    const timespec& StartTime() const { return m_start; }
    TestEndInfo EndInfo() const { return {m_end, EndReasonText(), m_start, m_exit, m_startTicks}; }
    int LimitSeconds() const { return m_limitSeconds; }
    // When the test started, in clock ticks since boot (the unit of process start times).
    unsigned long long StartTicks() const { return m_startTicks; }

    // Before the first test: ends a test group that a dead agent of an earlier version recorded
    // in the file at `path` (one line: agent pid, group id, leader start time).
    static void EndOrphanedGroup(const std::string& path, int killGraceSeconds, RunListener& listener);
    // Ends the group when it is still the one recorded (the leader's start time matches, or the
    // leader is gone and members remain); true when it was ended.
    static bool EndRecordedGroup(long pgid, unsigned long long leaderStart, int killGraceSeconds);

private:
    void OnChildOutput(ChildProcess& child, const OutputRange& lines) override;
    void OnChildOutputEnd(ChildProcess& child) override;
    void OnChildEnded(ChildProcess& child, OutputBuffer& output, OutputBuffer& errors) override;
    void OnTimeLimit();

    RunListener& m_listener;
    GroupHandler m_onGroup;
    EndHandler m_onEnded;
    std::string m_label;
    ChildProcess* m_process = nullptr;
    DeadlineTimer m_limit;
    int m_limitSeconds = 0;
    int m_graceSeconds = 10;
    TestEnd m_end = TestEnd::Normal;
    timespec m_start{};
    std::string m_exit;
    unsigned long long m_startTicks = 0;
};
