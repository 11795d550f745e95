// Local runs of one test from the Test Output page: a slot of their own, their own time limit,
// and an end that only re-enables their own Run button. Event loop (GUI) thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/run/process/ChildProcessClient.h"
#include "core/run/clock/DeadlineTimer.h"
#include "core/run/ExecutionEnv.h"

class LocalRunner : private ChildProcessClient {
public:
    // current: the run in the slot (false for one that a newer run pushed out: its output is
    // shown, the Run button stays as it is).
    // exitStatus: as ChildProcess::ExitStatus().
    using EndHandler =
        std::function<void(bool current, int exitStatus, OutputBuffer& output, OutputBuffer& errors)>;

    LocalRunner(RunListener& listener, EndHandler onEnded);
    ~LocalRunner() override;
    LocalRunner(const LocalRunner&) = delete;
    LocalRunner& operator=(const LocalRunner&) = delete;

    // False when nothing was started (no such program, fork failure).
    bool Start(const std::string& command, const ExecutionEnv& env, int limitSeconds, int killGraceSeconds);
    // Ends the run's group (TERM, the grace, KILL); its end handler follows.
    void Stop(int killGraceSeconds);
    void EndNow(int killGraceSeconds);
    // Any local run still runs (one a newer run pushed out of the slot too).
    bool Running() const;

private:
    bool CurrentRunning() const;
    std::vector<ChildProcess*> Live() const;
    void OnChildOutput(ChildProcess& child, const OutputRange& lines) override;
    void OnChildOutputEnd(ChildProcess& child) override;
    void OnChildEnded(ChildProcess& child, OutputBuffer& output, OutputBuffer& errors) override;

    RunListener& m_listener;
    EndHandler m_onEnded;
    ChildProcess* m_process = nullptr;
    std::vector<ChildProcess*> m_pushedOut;  // still running; released once they have ended
    DeadlineTimer m_limit;
    int m_graceSeconds = 10;
};
