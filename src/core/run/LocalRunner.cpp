#include "core/run/LocalRunner.h"

#include "core/run/ChildProcess.h"

LocalRunner::LocalRunner(RunListener& listener, EndHandler onEnded)
    : m_listener(listener), m_onEnded(std::move(onEnded)) {}

LocalRunner::~LocalRunner() {
    m_limit.Stop();
    if (m_process) m_process->Abandon();
}

bool LocalRunner::Running() const { return m_process && !m_process->HasEnded(); }

bool LocalRunner::Start(const std::string& command, const ExecutionEnv& env, int limitSeconds,
                        int killGraceSeconds) {
    if (m_process) {
        // Still running: the new run takes the slot; the old one keeps its own end and is ended.
        if (!m_process->HasEnded()) m_process->EndGroup();
        m_process->ReleaseFromSlot();
        m_process = nullptr;
    }
    m_graceSeconds = killGraceSeconds;
    auto* process = new ChildProcess(this);
    process->SetKillGrace(killGraceSeconds * 1000);
    m_process = process;
    if (process->Launch(command, env) == 0) {
        m_process = nullptr;
        delete process;
        return false;
    }
    if (Running()) {
        m_limit.Start(limitSeconds, [this, limitSeconds] {
            if (!Running()) return;
            m_listener.OnRunLog("WARN", "Local test run exceeded the time limit of " + std::to_string(limitSeconds) +
                                            " s; stopping it");
            Stop(m_graceSeconds);
        });
    }
    return true;
}

void LocalRunner::Stop(int killGraceSeconds) {
    m_limit.Stop();
    if (!Running()) return;
    m_process->SetKillGrace(killGraceSeconds * 1000);
    m_process->EndGroup();
}

void LocalRunner::EndNow(int killGraceSeconds) {
    m_limit.Stop();
    if (!Running()) return;
    m_process->SetKillGrace(killGraceSeconds * 1000);
    m_process->EndGroupNow();
}

void LocalRunner::OnChildOutput(ChildProcess& child, const OutputRange& lines) {
    m_listener.OnRunOutput(&child, lines);
}

void LocalRunner::OnChildOutputEnd(ChildProcess& child) { m_listener.OnRunOutputEnd(&child); }

void LocalRunner::OnChildEnded(ChildProcess& child, OutputBuffer& output, OutputBuffer& errors) {
    const bool current = &child == m_process;
    if (current) m_limit.Stop();
    if (m_onEnded) m_onEnded(current, child.ExitStatus(), output, errors);
}
