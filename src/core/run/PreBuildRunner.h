// The configured pre-build commands: at the start of a build and, where marked, before each
// test. A command the build waits for runs on a worker thread of this object, so the event loop
// never waits on it; the build still waits (done is called on the loop once all have run).
// Background commands are started on the loop and kept in a list of their own until they end.
#pragma once

#include <wx/event.h>

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "core/config/AgentConfig.h"
#include "core/threads/WorkerThread.h"
#include "core/run/process/ChildProcessClient.h"
#include "core/run/ExecutionEnv.h"
#include "core/server/BuildAssignment.h"

class PreBuildRunner : public wxEvtHandler, private ChildProcessClient {
public:
    explicit PreBuildRunner(RunListener& listener);
    // Ends a command being waited for and waits for its thread; background commands go on, their
    // ends are no longer reported.
    ~PreBuildRunner() override;
    PreBuildRunner(const PreBuildRunner&) = delete;
    PreBuildRunner& operator=(const PreBuildRunner&) = delete;

    // The commands for the build's start (enabled, for every application or the build's).
    void RunForBuild(const AgentSettings& settings, const BuildAssignment& build, ExecutionEnv env,
                     std::function<void()> done);
    // The commands marked to run before each test, in the build's checkout.
    void RunBeforeTest(const AgentSettings& settings, const BuildAssignment& build, ExecutionEnv env,
                       std::function<void()> done);

    // A command is being waited for, or steps are left.
    bool Busy() const { return m_busy; }
    // Ends the command being waited for (TERM, the grace, KILL) and skips the rest; done still
    // follows on the loop.
    void Cancel();
    // Background commands still running.
    size_t BackgroundCount() const;

private:
    struct Step {
        std::string command;
        bool background = false;
        bool beforeTest = false;
    };
    void Begin(std::vector<Step> steps, const AgentSettings& settings, const BuildAssignment& build, ExecutionEnv env,
               std::function<void()> done);
    void Next();
    void StartBackground(const Step& step);
    void StartWaited(const Step& step);
    void AfterWaited(const Step& step, int ending, std::vector<std::string> out, std::vector<std::string> err);
    void Finish();
    void Sweep();

    void OnChildOutput(ChildProcess& child, const OutputRange& lines) override;
    void OnChildOutputEnd(ChildProcess& child) override;
    void OnChildEnded(ChildProcess& child, OutputBuffer& output, OutputBuffer& errors) override;

    RunListener& m_listener;
    std::deque<Step> m_steps;
    ExecutionEnv m_env;
    std::string m_workDir;
    int m_limitSeconds = 0;
    int m_graceSeconds = 10;
    std::function<void()> m_done;
    bool m_busy = false;
    std::atomic<bool> m_cancel{false};
    WorkerThread m_worker;  // one for the runner's life: a thread per command grew the agent
    std::list<ChildProcess*> m_background;
};
