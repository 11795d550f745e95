// Running a command to its end while the calling thread waits: pre-build commands the build
// waits for, and the version commands of tool detection.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/run/ExecutionEnv.h"

// A time limit for a command run to its end: 0 seconds is none. Past it, the command's process
// group gets SIGTERM and, graceSeconds later, SIGKILL.
struct SyncCommandLimit {
    int seconds = 0;
    int graceSeconds = 0;
    // Set by another thread to end the command the same way (TERM, the grace, KILL).
    const std::atomic<bool>* cancel = nullptr;
};

// Why a command run to its end stopped.
enum class SyncCommandEnding {
    Finished,       // the command ended by itself
    TimeLimit,      // the limit ended its process group
    AgentStopping,  // a stop signal reached the agent, or the caller cancelled: its group was ended the same way
};

// Runs the command to its end (no shell: its words are split like a shell would, the program is
// looked up in the environment's PATH) in its own process group, with standard input from
// /dev/null, collecting output and error lines. Returns the exit code (128 + the signal number
// when a signal ended it), or -1 when it could not be started (both lists then empty).
// ending, when given, tells why it stopped. Once the command itself has ended, what it wrote is
// taken and the call returns, even if something it left in the background still holds its
// output open. A command the agent ended (time limit, stop) returns only once no process of
// its group is left running (bounded: a process stuck in the kernel does not hold it for ever).
//
// The wait runs no event loop: events from other threads wait until the caller returns to its
// loop. On the main thread the wait hook, when set, is called every few milliseconds meanwhile;
// a worker thread may run commands too (the hook is then not called). A stop signal ends
// the command (TERM, then KILL after the grace) so that the agent can act on the signal soon.
int RunCommandSync(const std::string& command, const ExecutionEnv& env, std::vector<std::string>& outputLines,
                   std::vector<std::string>& errorLines, SyncCommandLimit limit = {},
                   SyncCommandEnding* ending = nullptr);

// True while RunCommandSync waits (main thread only): handlers that a wait hook lets run, such
// as timers, use it to put off work that must not happen in the middle of another handler.
bool SyncCommandInProgress();

// What a windowed program does while a command holds its main thread: repaint its windows.
// Set once at start-up, before any command runs; empty for none.
void SetSyncCommandWaitHook(std::function<void()> hook);
