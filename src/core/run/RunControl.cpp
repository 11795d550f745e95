// Run control of the build cycle: the per-test time limit, ending a test's process group on a
// stop, "stop after this test", stop signals, and the record of the running test's group that
// lets the next agent end what a killed one left behind.
#include <signal.h>
#include <unistd.h>
#include <wx/intl.h>
#include <wx/log.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/config/AppPaths.h"
#include "core/config/TextFiles.h"
#include "core/cycle/AgentStatus.h"
#include "core/cycle/BuildCycle.h"
#include "core/log/Console.h"
#include "core/run/ChildProcess.h"
#include "core/run/ProcessGroup.h"
#include "core/run/SteadyClock.h"

namespace {

// Activity log, standard output (as log-page lines are printed) and the log page.
void LogBoth(AgentView& view, const std::string& level, const std::string& text) {
    wxLogMessage("[%s] %s", wxString::FromUTF8(level), wxString::FromUTF8(text));
    PrintOut("|" + level + "|" + text + "\n");
    view.AppendLog(level, text);
}

}  // namespace

// ---- the time limit -------------------------------------------------------------------

namespace {

// The console loop's timers count microseconds in an int: more than about 35 minutes in one go
// would fire at once. Long limits are waited for in steps.
constexpr long long kTimerStepMs = 10 * 60 * 1000;

// True when the deadline has passed; otherwise the timer waits for the next step.
bool DeadlineReached(wxTimer& timer, long long deadlineMs) {
    long long left = deadlineMs - SteadyNowMs();
    if (left <= 0) return true;
    timer.StartOnce(static_cast<int>(std::min(left, kTimerStepMs)));
    return false;
}

}  // namespace

void BuildCycle::StartTimeLimit(wxTimer& timer) {
    int seconds = Settings().test_timeout;
    long long deadline = SteadyNowMs() + seconds * 1000LL;
    if (&timer == &m_testLimitTimer) {
        m_limitSeconds = seconds;
        m_testDeadlineMs = deadline;
    } else {
        m_verificationDeadlineMs = deadline;
    }
    if (seconds > 0) DeadlineReached(timer, deadline);
}

void BuildCycle::OnTestTimeLimit(wxTimerEvent&) {
    if (!DeadlineReached(m_testLimitTimer, m_testDeadlineMs)) return;
    Guarded([&] {
        TestRun test = CurrentTest();
        if (test.build_id <= 0 || !m_executionProcess || m_executionProcess->HasEnded()) return;
        LogBoth(m_view, "WARN",
                "Test " + test.spec_file + " exceeded the time limit of " + std::to_string(m_limitSeconds) +
                    " s; stopping it");
        EndBuildTest(TestEnd::TimeLimit);
    });
}

void BuildCycle::OnVerificationTimeLimit(wxTimerEvent&) {
    if (!DeadlineReached(m_verificationLimitTimer, m_verificationDeadlineMs)) return;
    Guarded([&] {
        if (!m_verificationProcess || m_verificationProcess->IsBackgroundCommand() ||
            m_verificationProcess->HasEnded())
            return;
        LogBoth(m_view, "WARN",
                "Local test run exceeded the time limit of " + std::to_string(Settings().test_timeout) +
                    " s; stopping it");
        m_verificationProcess->SetKillGrace(Settings().kill_grace * 1000);
        m_verificationProcess->EndGroup();
    });
}

// The first reason wins: a test ended by its limit stays so when a stop follows.
void BuildCycle::EndBuildTest(TestEnd why) {
    if (m_testEnd == TestEnd::Normal) m_testEnd = why;
    m_testLimitTimer.Stop();
    if (m_executionProcess && !m_executionProcess->HasEnded() && m_executionProcess->Pid() > 0) {
        m_executionProcess->SetKillGrace(Settings().kill_grace * 1000);
        m_executionProcess->EndGroup();
    }
}

std::string BuildCycle::TestEndReason() const {
    switch (m_testEnd) {
        case TestEnd::TimeLimit:
            return "the test exceeded the time limit of " + std::to_string(m_limitSeconds) + " s";
        case TestEnd::Stopped:
            return "the test was stopped on the agent";
        case TestEnd::Normal:
            break;
    }
    return {};
}

// ---- stopping ---------------------------------------------------------------------------

void BuildCycle::StopAgent() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_started = false;
    }
    if (State() == AgentStatus::Executing && CurrentTest().build_id > 0) {
        LogBoth(m_view, "WARN", "Stopping the running test " + CurrentTest().spec_file);
        EndBuildTest(TestEnd::Stopped);
    }
}

void BuildCycle::StopAfterCurrentTest(bool quitWhenDone) {
    if (quitWhenDone) m_quitWhenStopped = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_started = false;  // no further next-test request, no polling
    }
    if (!m_stopAfterTest) {
        m_stopAfterTest = true;
        LogBoth(m_view, "INFO", "Stopping after the current test");
    }
    if (State() == AgentStatus::Executing) {
        m_view.SetStatusText(_("Stopping after the current test").utf8_string());
        m_view.CheckOnline();
        return;
    }
    AfterTestFinished();
}

void BuildCycle::HandleStopSignal() {
    ++m_stopSignals;
    if (m_stopSignals == 1) {
        StopAfterCurrentTest(true);
        return;
    }
    m_quitWhenStopped = true;
    m_stopAfterTest = true;
    if (State() == AgentStatus::Executing && CurrentTest().build_id > 0) {
        LogBoth(m_view, "WARN", "Second stop signal: ending the running test now");
        EndBuildTest(TestEnd::Stopped);
        return;
    }
    AfterTestFinished();
}

// After a build test was completed, or at once when none runs.
void BuildCycle::AfterTestFinished() {
    if (m_stopAfterTest) {
        m_stopAfterTest = false;
        // Queued behind the "Ready" that the test's completion posted.
        PostStatusMessage("");
        if (m_quitWhenStopped) {
            m_quitWhenStopped = false;
            // Not from inside the end handler that got here: quitting destroys this cycle.
            CallAfter([this] { m_view.RequestQuit(); });
        }
    }
    CheckTestsEnded();
}

bool BuildCycle::TestProcessesRunning() const { return !ChildProcess::RunningTestProcesses(this).empty(); }

void BuildCycle::EndRunningTests(std::function<void()> then) {
    std::vector<ChildProcess*> running = ChildProcess::RunningTestProcesses(this);
    if (running.empty()) {
        if (then) then();
        return;
    }
    if (then) m_afterTestsEnded.push_back(std::move(then));
    for (ChildProcess* process : running) {
        if (process == m_executionProcess) {
            EndBuildTest(TestEnd::Stopped);
        } else {
            process->SetKillGrace(Settings().kill_grace * 1000);
            process->EndGroup();
        }
    }
}

void BuildCycle::CheckTestsEnded() {
    if (m_afterTestsEnded.empty() || TestProcessesRunning()) return;
    auto callbacks = std::move(m_afterTestsEnded);
    m_afterTestsEnded.clear();
    for (auto& callback : callbacks) CallAfter(callback);
}

void BuildCycle::EndRunningTestsNow() {
    m_testLimitTimer.Stop();
    m_verificationLimitTimer.Stop();
    int grace = Settings().kill_grace * 1000;
    for (ChildProcess* process : ChildProcess::RunningTestProcesses(this)) {
        process->SetKillGrace(grace);
        process->EndGroupNow();
    }
    // Leftovers of tests that ended on their own are being ended already; finish them too.
    ProcessGroupEnder::KillAllNow();
    ForgetTestGroup();
}

// ---- the record of the running test's group ------------------------------------------------

std::string BuildCycle::GroupRecordPath() const {
    return m_options.groupRecordPath.empty() ? GetConfigDir() + "/test-process-group"
                                             : m_options.groupRecordPath;
}

// "<agent pid> <group id> <start time of the group leader>"
void BuildCycle::RecordTestGroup(long pgid) {
    std::ostringstream text;
    text << getpid() << ' ' << pgid << ' ' << ProcessStartTime(pgid) << '\n';
    WriteTextFile(GroupRecordPath(), text.str());
}

void BuildCycle::ForgetTestGroup() { unlink(GroupRecordPath().c_str()); }

void BuildCycle::EndOrphanedTestGroup() {
    std::string path = GroupRecordPath();
    if (!FileExists(path)) return;
    std::istringstream text(ReadTextFile(path));
    long agentPid = 0, pgid = 0;
    unsigned long long started = 0;
    if (!(text >> agentPid >> pgid >> started) || pgid <= 1) {
        unlink(path.c_str());
        return;
    }
    // An agent that still runs owns its test (the pid file keeps two agents off one folder).
    if (agentPid != getpid() && agentPid > 0 && kill(static_cast<pid_t>(agentPid), 0) == 0) return;
    unlink(path.c_str());
    // The leader still there must be the one recorded, not a later process with its pid; once
    // the leader is gone, a group id cannot be handed out again while members of it remain.
    unsigned long long leaderStart = ProcessStartTime(pgid);
    bool ours = leaderStart != 0 ? leaderStart == started : ProcessGroupAlive(pgid);
    if (!ours || !ProcessGroupAlive(pgid)) return;
    LogBoth(m_view, "WARN",
            "Ending test processes (group " + std::to_string(pgid) + ") left running by an earlier agent");
    EndProcessGroupNow(pgid, Settings().kill_grace * 1000);
}
