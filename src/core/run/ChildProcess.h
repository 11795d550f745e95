// Child processes started without a shell, with their output drained while they run.
#pragma once

#include <wx/process.h>
#include <wx/timer.h>

#include <string>
#include <vector>

#include "core/run/ExecutionEnv.h"
#include "core/run/OutputBuffer.h"

class BuildCycle;

// An asynchronous child whose standard output and error are read every 10 ms, so a child that
// prints more than a pipe holds never blocks. At its end only what the pipes hold is taken: a
// grandchild that keeps the pipe open must not freeze the event loop.
//
// Ownership: the BuildCycle slot owns the object. A slot that is given to a newer process
// releases the old one with ReleaseFromSlot(); a released object whose child still runs deletes
// itself once its end has been handled.
class ChildProcess : public wxProcess {
public:
    explicit ChildProcess(BuildCycle* cycle);
    ~ChildProcess() override;

    // Starts the command (split like a shell would, program looked up in the child's PATH).
    // Returns the pid, or 0 when no process was started (fork failure, or no such program).
    long Launch(const std::string& command, const ExecutionEnv& env);

    bool HasEnded() const { return m_ended; }
    long Pid() const { return m_pid; }
    // Gives up the slot: deleted now when the child has ended, else after its end is handled.
    void ReleaseFromSlot();
    // The cycle is going away: the end of the child is no longer reported.
    void Abandon();

    void OnTerminate(int pid, int status) override;

protected:
    // output and errors hold everything the child printed, line ends already made "\n".
    virtual void HandleEnd(BuildCycle& cycle, OutputBuffer& output, OutputBuffer& errors) = 0;

private:
    void OnDrainTimer(wxTimerEvent& event);
    void Drain();
    void ShowNewLines(bool force);
    void DrainStream(wxInputStream* stream, LineEndNormalizer& normalizer, OutputBuffer& into, size_t limit);

    BuildCycle* m_cycle;
    wxTimer m_timer;
    OutputBuffer m_output{false};
    OutputBuffer m_errors{false};
    LineEndNormalizer m_outputLineEnds;
    LineEndNormalizer m_errorLineEnds;
    size_t m_shownUpTo = 0;  // standard output handed to the live view so far
    long long m_lastShownMs = 0;
    long m_pid = 0;
    bool m_ended = false;
    bool m_released = false;
    bool m_inEndHandler = false;
};

// A build test (its end hands the output to result processing).
class ExecutionProcess : public ChildProcess {
public:
    using ChildProcess::ChildProcess;

protected:
    void HandleEnd(BuildCycle& cycle, OutputBuffer& output, OutputBuffer& errors) override;
};

// A local verification run or a background pre-build command (its end shows the output on the
// Test Output page).
class VerificationProcess : public ChildProcess {
public:
    using ChildProcess::ChildProcess;

protected:
    void HandleEnd(BuildCycle& cycle, OutputBuffer& output, OutputBuffer& errors) override;
};

// Rewrites a child's output in place as lines each ended by "\n": "\r\n" and "\r" end lines too.
// A last line without a line end is completed when keepUnterminated is set, else dropped.
// In place because test output can run to tens of megabytes.
void NormalizeOutputLines(std::string& text, bool keepUnterminated);
// Every line followed by "\n".
std::string JoinLines(const std::vector<std::string>& lines);

// The program the command would start, looked up like execvp does in the given PATH; empty
// when there is none.
std::string ResolveProgram(const std::string& command, const std::string& pathValue);

// Runs the command to its end (no shell), collecting output and error lines. Returns the exit
// code, or -1 when it could not be started (both lists then empty).
int RunCommandSync(const std::string& command, const ExecutionEnv& env, std::vector<std::string>& outputLines,
                   std::vector<std::string>& errorLines);
