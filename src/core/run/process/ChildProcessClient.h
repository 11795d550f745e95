// What a child process reports to whoever started it. The client outlives the report or calls
// ChildProcess::Abandon() first: a child never calls into an object that is gone.
#pragma once

#include <string>

#include "core/run/process/OutputBuffer.h"

class ChildProcess;

class ChildProcessClient {
public:
    virtual ~ChildProcessClient() = default;
    // New complete lines of the running child's standard output.
    virtual void OnChildOutput(ChildProcess& child, const OutputRange& lines) = 0;
    // The live preview of that child is over (its end report follows).
    virtual void OnChildOutputEnd(ChildProcess& child) = 0;
    // The child has ended (and its group too, when it was being ended). output and errors hold
    // everything it printed, line ends made "\n"; the client may append to them.
    virtual void OnChildEnded(ChildProcess& child, OutputBuffer& output, OutputBuffer& errors) = 0;
};

// Listener of the runners for what the user sees while children run.
class RunListener {
public:
    virtual ~RunListener() = default;
    virtual void OnRunOutput(const void* source, const OutputRange& lines) = 0;
    virtual void OnRunOutputEnd(const void* source) = 0;
    // A line for the log page and the activity log.
    virtual void OnRunLog(const std::string& level, const std::string& text) = 0;
    // Output for the Test Output page once a child has ended (or a command run to its end).
    virtual void OnRunFinalOutput(const OutputRange& text, const OutputRange& errors) = 0;
    // Whether the whole output of a test is wanted (a page shows it), or only its end (kept for
    // the load-error text): a test's output then costs the agent a fixed amount of memory.
    virtual bool KeepsWholeOutput() const { return true; }
};
