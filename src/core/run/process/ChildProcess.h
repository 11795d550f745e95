// Child processes started without a shell, with their output drained while they run.
#pragma once

#include <wx/process.h>

#include <string>
#include <vector>

#include "core/run/process/ChildProcessClient.h"
#include "core/run/ExecutionEnv.h"
#include "core/run/process/OutputBuffer.h"
#include "core/run/clock/SteadyTimer.h"

class ProcessGroupEnder;

// An asynchronous child whose standard output and error are read every 10 ms, so a child that
// prints more than a pipe holds never blocks. At its end only what the pipes hold is taken: a
// grandchild that keeps the pipe open must not freeze the event loop.
//
// The child leads a process group of its own, so it and everything it starts can be ended
// together (EndGroup: TERM, the kill grace, KILL). Build tests and local runs also have what is
// left of their group ended after their own end; background pre-build commands are the user's
// services and are left alone.
//
// Ownership: the runner that started it owns the object through a slot or a list. When the
// runner no longer wants it, it calls ReleaseFromSlot(); a released object whose child still runs
// deletes itself once its end has been handled. A runner that goes away first calls Abandon():
// the end is then never reported.
class ChildProcess final : public wxProcess {
public:
    explicit ChildProcess(ChildProcessClient* client);
    ~ChildProcess() override;

    // Starts the command (split like a shell would, program looked up in the child's PATH).
    // Returns the pid, or 0 when no process was started (fork failure, or no such program).
    long Launch(const std::string& command, const ExecutionEnv& env);

    // The child itself has ended, whether or not the loop has heard of it yet (its status is
    // left for the loop to take).
    bool HasExited() const;
    // The end has been handled (the end handler ran).
    bool HasEnded() const { return m_handled; }
    long Pid() const { return m_pid; }
    // How the child ended, as the loop reported it: its exit status, or minus the signal that
    // ended it. Meaningful once it has ended.
    int ExitStatus() const { return m_exitStatus; }

    // What of the output is kept is up to whoever shows it. By default all of it, each full
    // megabyte spooled to a file in the temp folder; with this (set before Launch), only the last
    // `bytes` of standard output and of standard error: the rest is read and dropped.
    void KeepOnlyLastOutput(size_t bytes);

    void SetKillGrace(int graceMs) { m_graceMs = graceMs; }
    // A background pre-build command: its group outlives its end and the agent's quit.
    void MarkAsBackgroundCommand() { m_background = true; }
    bool IsBackgroundCommand() const { return m_background; }
    // Ends the child's whole group; the end handler runs once the child has ended and no process
    // of its group is left (TERM, the kill grace, then KILL).
    void EndGroup();
    bool Ending() const { return m_ending; }
    // Blocking form, for a quit after the event loop: TERM, grace, KILL on the group.
    void EndGroupNow();
    // Gives up the slot: deleted now when the child has ended, else after its end is handled.
    void ReleaseFromSlot();
    // The client is going away: the end of the child is no longer reported.
    void Abandon();

    void OnTerminate(int pid, int status) override;

private:
    void OnDrainTimer();
    void NoticeAnUnnoticedEnd();
    void Drain();
    void HandleEndWhenDone();
    void ShowNewLines(bool force);
    void DrainStream(wxInputStream* stream, LineEndNormalizer& normalizer, OutputBuffer& into, size_t limit);

    ChildProcessClient* m_client;
    SteadyTimer m_timer;  // the drain, on the monotonic clock: a wall-clock step must not stop it
    OutputBuffer m_output{false};
    OutputBuffer m_errors{false};
    LineEndNormalizer m_outputLineEnds;
    LineEndNormalizer m_errorLineEnds;
    size_t m_shownUpTo = 0;  // standard output handed to the live view so far
    long long m_lastShownMs = 0;
    long m_pid = 0;
    int m_exitStatus = 0;
    bool m_ended = false;    // the child itself has ended
    bool m_handled = false;  // and its end was handled
    bool m_released = false;
    bool m_inEndHandler = false;
    bool m_background = false;
    bool m_ending = false;     // EndGroup was called
    bool m_groupGone = false;  // and the group has gone since
    int m_graceMs = 10000;
    int m_ticksUntilEndCheck = 0;
    int m_endSeenUnnoticed = 0;  // checks in a row that found the child ended and wx not told
    ProcessGroupEnder* m_ender = nullptr;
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
// The same with the environment's PATH.
std::string ResolveProgram(const std::string& command, const ExecutionEnv& env);
