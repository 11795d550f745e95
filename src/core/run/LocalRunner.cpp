/*
 * Starts local test commands and keeps track of each until it has ended. The newest run holds the
 * slot in m_process; a run it displaces moves to m_pushedOut. The time limit is armed for the
 * slot's run, while Stop and EndNow reach every run still alive. Output and endings come back
 * through the OnChild callbacks, which pass them to the listener and the end handler.
 */
#include "core/run/LocalRunner.h"

#include <wx/log.h>

#include "core/run/process/ChildProcess.h"

LocalRunner::LocalRunner(RunListener& listener, EndHandler onEnded)
    : m_listener(listener), m_onEnded(std::move(onEnded)) {}

// The timer goes first because its callback uses this object. The children were created with this
// object as their client, so each is told to let go of it.
LocalRunner::~LocalRunner() {
    m_limit.Stop();
    if (m_process) m_process->Abandon();
    for (ChildProcess* process : m_pushedOut) process->Abandon();
}

bool LocalRunner::Running() const {
    if (m_process && !m_process->HasEnded()) return true;
    for (ChildProcess* process : m_pushedOut)
        if (!process->HasEnded()) return true;
    return false;
}

bool LocalRunner::CurrentRunning() const { return m_process && !m_process->HasEnded(); }

bool LocalRunner::Start(const std::string& command, const ExecutionEnv& env, int limitSeconds,
                        int killGraceSeconds) {
    if (m_process) {
        // Still running: the new run takes the slot; the old one runs on and still shows its
        // output at its end (it is ended with the others at a quit).
        m_pushedOut.push_back(m_process);
        m_process = nullptr;
    }
    // Covers the run just moved too: if it has already ended it is released now, otherwise a later
    // Start does it.
    for (auto it = m_pushedOut.begin(); it != m_pushedOut.end();) {
        if ((*it)->HasEnded()) {
            (*it)->ReleaseFromSlot();
            it = m_pushedOut.erase(it);
        } else {
            ++it;
        }
    }
    m_graceSeconds = killGraceSeconds;
    auto* process = new ChildProcess(this);
    process->SetKillGrace(killGraceSeconds * 1000);
    // The slot is set before Launch so that a callback arriving during the launch is recognised as
    // the current run.
    m_process = process;
    if (process->Launch(command, env) == 0) {
        m_process = nullptr;
        delete process;
        return false;
    }
    // A child that has already ended by now needs no limit.
    if (CurrentRunning()) {
        m_limit.Start(limitSeconds, [this, limitSeconds] {
            if (!CurrentRunning()) return;
            const std::string line =
                "Local test run exceeded the time limit of " + std::to_string(limitSeconds) + " s; stopping it";
            wxLogMessage("[WARN] %s", wxString::FromUTF8(line));
            m_listener.OnRunLog("WARN", line);
            Stop(m_graceSeconds);
        });
    }
    return true;
}

void LocalRunner::Stop(int killGraceSeconds) {
    m_limit.Stop();
    for (ChildProcess* process : Live()) {
        process->SetKillGrace(killGraceSeconds * 1000);
        process->EndGroup();
    }
}

void LocalRunner::EndNow(int killGraceSeconds) {
    m_limit.Stop();
    for (ChildProcess* process : Live()) {
        process->SetKillGrace(killGraceSeconds * 1000);
        process->EndGroupNow();
    }
}

std::vector<ChildProcess*> LocalRunner::Live() const {
    std::vector<ChildProcess*> live;
    if (CurrentRunning()) live.push_back(m_process);
    for (ChildProcess* process : m_pushedOut)
        if (!process->HasEnded()) live.push_back(process);
    return live;
}

void LocalRunner::OnChildOutput(ChildProcess& child, const OutputRange& lines) {
    m_listener.OnRunOutput(&child, lines);
}

void LocalRunner::OnChildOutputEnd(ChildProcess& child) { m_listener.OnRunOutputEnd(&child); }

// Only the slot's run may stop the timer: when a displaced run ends, the limit belongs to the
// newer one.
void LocalRunner::OnChildEnded(ChildProcess& child, OutputBuffer& output, OutputBuffer& errors) {
    const bool current = &child == m_process;
    if (current) m_limit.Stop();
    if (m_onEnded) m_onEnded(current, child.ExitStatus(), output, errors);
}
