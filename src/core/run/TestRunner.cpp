#include "core/run/TestRunner.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>

#include <wx/log.h>

#include "core/config/AppPaths.h"
#include "core/config/TextFiles.h"
#include "core/log/Console.h"
#include "core/run/process/AdoptedProcesses.h"
#include "core/run/process/ChildProcess.h"
#include "core/run/process/ProcessGroup.h"

TestRunner::TestRunner(RunListener& listener, GroupHandler onGroup, EndHandler onEnded)
    : m_listener(listener), m_onGroup(std::move(onGroup)), m_onEnded(std::move(onEnded)) {}

TestRunner::~TestRunner() {
    m_limit.Stop();
    if (m_process) m_process->Abandon();
}

void TestRunner::BeginTest(const std::string& label) {
    m_label = label;
    m_exit.clear();
    m_startTicks = TicksSinceBoot();
    // The file system stamps files with the coarse clock: a result written after this moment is
    // never older than it.
    clock_gettime(CLOCK_REALTIME_COARSE, &m_start);
}

bool TestRunner::Running() const { return m_process && !m_process->HasEnded(); }

bool TestRunner::Start(const std::string& command, const ExecutionEnv& env, int limitSeconds,
                       int killGraceSeconds, std::string& error) {
    if (m_end != TestEnd::Normal) {
        error = EndReasonText();
        return false;
    }
    if (m_process) {
        // The previous test's object; its end was handled long ago.
        m_process->ReleaseFromSlot();
        m_process = nullptr;
    }
    m_graceSeconds = killGraceSeconds;
    auto* process = new ChildProcess(this);
    process->SetKillGrace(killGraceSeconds * 1000);
    if (!m_listener.KeepsWholeOutput()) process->KeepOnlyLastOutput(kOutputTailBytes);
    m_process = process;
    m_limitSeconds = limitSeconds;
    const long pid = process->Launch(command, env);
    if (pid == 0) {
        m_process = nullptr;
        delete process;
        PrintErr("!! Process launch error: 0\n");
        error = "Process launch error: cannot start '" + command + "'";
        return false;
    }
    // The end may have been handled inside the launch already.
    if (m_process && !m_process->HasEnded()) {
        if (m_onGroup) m_onGroup(pid, ProcessStartTime(pid));
        m_limit.Start(limitSeconds, [this] { OnTimeLimit(); });
    }
    return true;
}

void TestRunner::OnTimeLimit() {
    // A test that ended in time is not ended by its limit, even when the limit is seen first (the
    // agent was suspended, or the loop busy, while the test ended): its end is on its way.
    if (!Running() || m_process->HasExited()) return;
    const std::string line = "Test " + m_label + " exceeded the time limit of " + std::to_string(m_limitSeconds) +
                             " s; stopping it";
    wxLogMessage("[WARN] %s", wxString::FromUTF8(line));
    m_listener.OnRunLog("WARN", line);
    End(TestEnd::TimeLimit, m_graceSeconds);
}

void TestRunner::End(TestEnd why, int killGraceSeconds) {
    if (m_end == TestEnd::Normal) m_end = why;
    m_limit.Stop();
    if (Running() && m_process->Pid() > 0) {
        m_process->SetKillGrace(killGraceSeconds * 1000);
        m_process->EndGroup();
    }
}

void TestRunner::EndNow(int killGraceSeconds) {
    m_limit.Stop();
    if (Running()) {
        m_process->SetKillGrace(killGraceSeconds * 1000);
        m_process->EndGroupNow();
    }
}

std::string TestRunner::EndReasonText() const {
    switch (m_end) {
        case TestEnd::TimeLimit:
            return "the test exceeded the time limit of " + std::to_string(m_limitSeconds) + " s";
        case TestEnd::Stopped:
            return "the test was stopped on the agent";
        case TestEnd::Normal:
            break;
    }
    return {};
}

void TestRunner::OnChildOutput(ChildProcess& child, const OutputRange& lines) {
    m_listener.OnRunOutput(&child, lines);
}

void TestRunner::OnChildOutputEnd(ChildProcess& child) { m_listener.OnRunOutputEnd(&child); }

void TestRunner::OnChildEnded(ChildProcess& child, OutputBuffer& output, OutputBuffer& errors) {
    if (&child != m_process) return;
    m_exit = DescribeExitStatus(child.ExitStatus());
    m_limit.Stop();
    if (m_onEnded) m_onEnded(output, errors);
}

// ---- a test group left by a dead agent ------------------------------------------------------

bool TestRunner::EndRecordedGroup(long pgid, unsigned long long leaderStart, int killGraceSeconds) {
    if (pgid <= 1) return false;
    // The leader still there must be the one recorded, not a later process with its pid; once
    // the leader is gone, a group id cannot be handed out again while members of it remain.
    const unsigned long long started = ProcessStartTime(pgid);
    const bool ours = started != 0 ? started == leaderStart : ProcessGroupAlive(pgid);
    if (!ours || !ProcessGroupAlive(pgid)) return false;
    EndProcessGroupNow(pgid, killGraceSeconds * 1000);
    return true;
}

// "<agent pid> <group id> <start time of the group leader>"
void TestRunner::EndOrphanedGroup(const std::string& path, int killGraceSeconds, RunListener& listener) {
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
    if (!EndRecordedGroup(pgid, started, killGraceSeconds)) return;
    const std::string line =
        "Ending test processes (group " + std::to_string(pgid) + ") left running by an earlier agent";
    wxLogMessage("[WARN] %s", wxString::FromUTF8(line));
    listener.OnRunLog("WARN", line);
}
