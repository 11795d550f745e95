// The hub of the build cycle. It owns the state (CycleState), the two worker threads, the
// runners of build tests, local runs and pre-build commands, the result reporter and the sender,
// and turns their events into state transitions in one place. It knows the window only through
// AgentView, so the whole cycle runs in a console event loop as well. Nothing depends on it but
// the programs that build it.
#pragma once

#include <wx/event.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config/AgentConfig.h"
#include "core/cycle/AgentView.h"
#include "core/cycle/CycleState.h"
#include "core/cycle/StopPolicy.h"
#include "core/delivery/ResultSender.h"
#include "core/results/ResultReporter.h"
#include "core/run/ChildProcessClient.h"
#include "core/run/ExecutionEnv.h"
#include "core/run/TestExecutor.h"
#include "core/server/BuildAssignment.h"
#include "core/status/AgentMetrics.h"

class IdleCheckThread;
class BuildThread;
class TestRunner;
class LocalRunner;
class PreBuildRunner;

class BuildCycle : public wxEvtHandler, private DeliveryListener, private RunListener, private ReportListener {
public:
    struct Options {
        // Worker-thread sleeps are multiplied by this; tests shorten them.
        double sleepScale = 1.0;
        // Waits inside result posting (after an unanswered attempt) and before reading a result.
        int postRetryWaitMs = 1000;
        int completionWaitMs = 10;
        // Where the running test's process group is recorded, so that an agent started after
        // this one was killed can end it; empty: "test-process-group" in the configuration folder.
        std::string groupRecordPath;
        // Results the server could not be reached for; empty: <configuration folder>/outbox.
        std::string outboxDir;
        // One result POST, start to end; outbox resends: first pause (doubling up to 5 minutes).
        long postAttemptDeadlineMs = 60000;
        int firstResendMs = 5000;
        // The display the agent gives its tests and commands (their DISPLAY), asked on the loop
        // each time an environment is built; none, or empty: the agent's own environment decides.
        std::function<std::string()> testDisplay;
    };

    BuildCycle(AgentView& view, const AgentSettings& settings);
    BuildCycle(AgentView& view, const AgentSettings& settings, Options options);
    ~BuildCycle() override;

    // ---- configuration (copies: worker threads never see a half-applied change) ----
    AgentSettings Settings() const;
    // Takes effect for the next test (its environment, temp folder and limits).
    void ApplySettings(const AgentSettings& settings);

    // ---- shared state ----
    CycleSnapshot Snapshot() const { return m_state.Snapshot(); }
    std::string State() const { return StateText(m_state.State()); }
    bool Started() const { return m_state.Started(); }
    BuildAssignment CurrentBuild() const { return m_state.Snapshot().build; }
    TestRun CurrentTest() const { return m_state.Snapshot().test; }

    // ---- user actions and start-up (GUI thread) ----
    void StartAgent();
    // Stopped; a build test that runs is ended (its group: TERM, kill grace, KILL) and its
    // result handled as such; a pre-build command the build waits for is ended too.
    void StopAgent();
    // "Stopping after the current test": no further next-test request; the running build test
    // may finish (within its time limit) and its result is handled; then the agent is stopped,
    // and with quitWhenDone the view is asked to quit. With no test running, at once.
    void StopAfterCurrentTest(bool quitWhenDone);
    // SIGTERM/SIGINT/SIGHUP, on the loop: the first is StopAfterCurrentTest(true); the next ends
    // the running test's group at once and then quits.
    void HandleStopSignal();
    bool StoppingAfterTest() const { return m_stopAfterTest; }
    // A build test or local run is running (or being ended).
    bool TestProcessesRunning() const;
    // Ends every running build test and local run (not background pre-build commands) and
    // calls then() on the loop once their ends have been handled (at once when there are none).
    void EndRunningTests(std::function<void()> then);
    // The same, blocking, for a quit that cannot wait for the loop.
    void EndRunningTestsNow();
    // First ends a test group that a dead agent of this configuration left running.
    void StartWorkerThreads();
    // Asks both threads to stop, wakes their sleeps and aborts their transfers, then waits for them.
    void StopWorkerThreads();
    bool WorkerThreadsRunning() const;
    void UpdateStatusText(const std::string& text);
    void ResetAgentAfterError();
    // A local run of one test file from the Test Output page.
    void VerifyTest(const std::string& appName, const std::string& testFile);
    void StopLocalRun();
    bool LocalRunRunning() const;

    // Called when a handler of this cycle (or a child-process end handler) threw; the application
    // replaces the default (crash record + reset) to add its message box.
    void SetExceptionHandler(std::function<void(const std::string& what)> handler);

    // ---- worker-thread operations ----
    // Idle-check thread: a build for this agent was found.
    void OfferBuild(BuildAssignment build);
    // Build thread: the next-test request for a build may go out (the slot is taken), or not.
    std::optional<BuildAssignment> TakeTestSlot() { return m_state.TakeTestSlot(); }
    // Build thread: no test came of the request.
    void ReleaseTestSlot();
    // Build thread: the server had no test left; asks whether the build is over.
    void CheckBuildCompleted(int64_t buildId);
    // Build thread: the server handed out a test of the build.
    void PrepareTestExecution(const BuildAssignment& build, int64_t specId, const std::string& specFile);

    // Idle-check thread: whether the server answered the build check (error: the failure's text).
    // The online indicator follows it; a failure reaches the Log page once, and so does the
    // recovery.
    void NoteServerAnswer(bool answered, const std::string& error);
    bool ServerReachable() const { return m_serverReachable.load(); }
    bool ServerChecked() const { return m_serverChecked.load(); }
    // The longest pause between two reports of the server's state: the build thread's pause (the
    // interval as the thread takes it, jitter included). A view that hears nothing for longer
    // (plus its own margin) shows the server as gone.
    int LongestHeartbeatPauseMs() const;

    // ---- posting, from any thread ----
    void PostStatusMessage(const std::string& text);
    void PostServerOnline(const std::string& text);
    void PostLogLine(const std::string& taggedLine);

    // Sleeps ms × sleepScale; returns false at once when a stop was requested.
    bool SleepFor(int ms);
    // The build thread's sleep between cycles: also ends early once a test's result was handled
    // and the agent asks for the next test at once (immediate_next_test).
    bool SleepBuildInterval(int ms);
    bool StopRequested() const { return m_stopRequested.load(); }

private:
    // Event handlers (GUI thread).
    void OnStatusMessage(wxThreadEvent& event);
    void OnServerOnline(wxThreadEvent& event);
    void OnStartTestExecution(wxThreadEvent& event);
    void OnNewBuild(wxThreadEvent& event);
    void OnLogLine(wxThreadEvent& event);

    // Transitions and their consequences (GUI thread).
    void AnnounceBuild(const BuildAssignment& build);  // any thread: Prepare status, then its preparation
    void PrepareBuild(int64_t buildId);
    void StartTestExecution();
    void LaunchTest(const TestRun& test);
    void OnTestEnded(OutputBuffer& output, OutputBuffer& errors);
    void CompleteWithoutProcess(const TestRun& test, const std::string& reason);
    void FinishTest();
    void ApplyStop(StopRequest request);
    void AfterTestFinished();
    void CheckTestsEnded();
    void WakeBuildThread();
    ExecutionEnv BuildEnvironmentFor(const std::string& appName, const BuildAssignment& build) const;
    void LogBoth(const std::string& level, const std::string& text);

    // DeliveryListener: called on the sender thread, forwarded to this one.
    void OnDeliveryLog(const std::string& level, const std::string& text) override;
    void OnResultHandled(uint64_t id, DeliveryOutcome outcome) override;
    void OnOutboxCount(int count) override;
    // RunListener and ReportListener (GUI thread).
    void OnRunOutput(const void* source, const OutputRange& lines) override;
    void OnRunOutputEnd(const void* source) override;
    void OnRunLog(const std::string& level, const std::string& text) override;
    void OnRunFinalOutput(const OutputRange& text, const OutputRange& errors) override;
    void OnReportLog(const std::string& level, const std::string& text) override;
    void OnStatsRow(const std::string& when, const std::string& specFile, int tests, int failed, bool passed,
                    const std::string& duration) override;
    void OnEndedStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                         const std::string& duration, const std::string& reason) override;
    void CountTestOutcome(TestOutcome outcome);

    // Runs a handler, routing a thrown exception to the exception handler.
    void Guarded(const std::function<void()>& body);
    void Post(const wxEventType& type, const std::string& payload);

    AgentView& m_view;
    Options m_options;
    CycleState m_state;

    mutable std::mutex m_settingsMutex;
    AgentSettings m_settings;

    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_serverReachable{false};
    std::atomic<bool> m_serverChecked{false};  // a build check has ended, answered or not
    std::int64_t m_testBeganMs = 0;           // loop thread: when the running build test began
    std::string m_lastServerError;  // idle-check thread only
    std::mutex m_sleepMutex;
    std::condition_variable m_sleepWake;
    bool m_wakeBuildThread = false;  // guarded by m_sleepMutex

    std::unique_ptr<ResultSender> m_sender;
    std::unique_ptr<ResultReporter> m_reporter;
    std::unique_ptr<TestRunner> m_testRunner;
    std::unique_ptr<LocalRunner> m_localRunner;
    std::unique_ptr<PreBuildRunner> m_preBuild;

    std::unique_ptr<IdleCheckThread> m_idleThread;
    std::unique_ptr<BuildThread> m_buildThread;
    bool m_threadsStarted = false;

    // GUI thread only.
    std::function<void(const std::string&)> m_exceptionHandler;
    bool m_stopAfterTest = false;
    bool m_quitWhenStopped = false;
    int m_stopSignals = 0;
    std::vector<std::function<void()>> m_afterTestsEnded;
};
