// The hub of the build cycle: agent state, current build and test, the two worker threads, the
// child-process slots and the handlers of the events the threads post. It knows the window
// only through AgentView, so the whole cycle runs in a console event loop as well.
#pragma once

#include <wx/event.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/AgentConfig.h"
#include "core/cycle/AgentView.h"
#include "core/server/BuildAssignment.h"
#include "core/run/ExecutionEnv.h"
#include "core/run/OutputBuffer.h"
#include "core/run/TestExecutor.h"

class IdleCheckThread;
class BuildThread;
class ExecutionProcess;
class VerificationProcess;
class ChildProcess;

class BuildCycle : public wxEvtHandler {
public:
    struct Options {
        // Worker-thread sleeps are multiplied by this; tests shorten them.
        double sleepScale = 1.0;
        // Waits inside result posting (after an unanswered attempt) and before reading a result.
        int postRetryWaitMs = 1000;
        int completionWaitMs = 10;
    };

    BuildCycle(AgentView& view, const AgentSettings& settings);
    BuildCycle(AgentView& view, const AgentSettings& settings, Options options);
    ~BuildCycle() override;

    // ---- configuration (copies: worker threads never see a half-applied change) ----
    AgentSettings Settings() const;
    void ApplySettings(const AgentSettings& settings);
    void SetTempDirectory(const std::string& folder);

    // ---- shared state ----
    std::string State() const;
    void SetState(const std::string& state);
    bool Started() const;
    BuildAssignment CurrentBuild() const;
    TestRun CurrentTest() const;

    // ---- user actions and start-up (GUI thread) ----
    void StartAgent();
    void StopAgent();
    void StartWorkerThreads();
    // Asks both threads to stop, wakes their sleeps and aborts their transfers, then waits for them.
    void StopWorkerThreads();
    bool WorkerThreadsRunning() const;
    void UpdateStatusText(const std::string& text);
    void ResetAgentAfterError();
    void VerifyTest(const std::string& appName, const std::string& testFile);

    // Called when a handler of this cycle (or a child-process end handler) threw; the application
    // replaces the default (crash record + reset) to add its message box.
    void SetExceptionHandler(std::function<void(const std::string& what)> handler);

    // ---- worker-thread operations ----
    void StartBuild(BuildAssignment build);                                   // idle-check thread
    void CheckBuildCompleted();                                               // build thread
    void PrepareTestExecution(int specId, const std::string& specFile);     // build thread

    // ---- posting, from any thread ----
    void PostStatusMessage(const std::string& text);
    void PostServerOnline(const std::string& text);
    void PostLogLine(const std::string& taggedLine);

    // Sleeps ms × sleepScale; returns false at once when a stop was requested.
    bool SleepFor(int ms);
    bool StopRequested() const { return m_stopRequested.load(); }

    // ---- child processes (GUI thread) ----
    // Both may append to the child's output (a missing last line end).
    void OnExecutionProcessEnded(ExecutionProcess* process, OutputBuffer& output, OutputBuffer& errors);
    void OnVerificationProcessEnded(VerificationProcess* process, OutputBuffer& output, OutputBuffer& errors);
    // A running child's new output lines, and the end of that preview.
    void ShowLiveOutput(const void* source, const OutputRange& lines);
    void EndLiveOutput(const void* source);

private:
    // Event handlers (GUI thread).
    void OnStatusMessage(wxThreadEvent& event);
    void OnServerOnline(wxThreadEvent& event);
    void OnStartTestExecution(wxThreadEvent& event);
    void OnNewBuild(wxThreadEvent& event);
    void OnLogLine(wxThreadEvent& event);

    // Test execution (TestLauncher.cpp).
    void StartTestExecution();
    void RunTestProcess(const std::string& framework, const std::string& appName, const std::string& command);
    void CompleteWithoutProcess(const std::string& reason);
    ExecutionEnv BuildEnvironmentFor(const std::string& appName);

    // Pre-build commands (PreBuildCommands.cpp).
    void RunPreBuildCommandsForBuild();
    void RunPreBuildCommandsBeforeTest();

    // Result reporting (ResultReporting.cpp).
    // output gives the test's trimmed standard output; it is only asked for when needed, as
    // it may run to tens of megabytes.
    void OnCompleteTestExecution(const std::function<std::string()>& output);
    enum class PostOutcome { Accepted, Failed, Declined };
    PostOutcome SendTestResultToServer(const std::string& document, const std::string& zipPath);
    void FinishTest();

    // Runs a handler, routing a thrown exception to the exception handler.
    void Guarded(const std::function<void()>& body);
    void Post(const wxEventType& type, const std::string& payload);
    void ReplaceVerificationProcess(VerificationProcess* process);
    void ReplaceExecutionProcess(ExecutionProcess* process);

    AgentView& m_view;
    Options m_options;

    mutable std::mutex m_mutex;  // guards everything below up to m_tempDirectory
    std::string m_state = "idle";
    bool m_started = false;
    BuildAssignment m_build;
    TestRun m_test;
    AgentSettings m_settings;
    std::string m_tempDirectory;

    std::atomic<bool> m_stopRequested{false};
    std::mutex m_sleepMutex;
    std::condition_variable m_sleepWake;

    std::unique_ptr<IdleCheckThread> m_idleThread;
    std::unique_ptr<BuildThread> m_buildThread;
    bool m_threadsStarted = false;

    // GUI-thread only.
    ExecutionEnv m_heldEnv;
    bool m_hasHeldEnv = false;
    ExecutionProcess* m_executionProcess = nullptr;
    VerificationProcess* m_verificationProcess = nullptr;
    std::function<void(const std::string&)> m_exceptionHandler;
};
