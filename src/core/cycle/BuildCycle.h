// The hub of the build cycle: agent state, current build and test, the two worker threads, the
// child-process slots and the handlers of the events the threads post. It knows the window
// only through AgentView, so the whole cycle runs in a console event loop as well.
#pragma once

#include <wx/event.h>
#include <wx/timer.h>

#include <time.h>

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
#include "core/delivery/ResultSender.h"
#include "core/server/BuildAssignment.h"
#include "core/results/ResultsFolderGuard.h"
#include "core/run/ExecutionEnv.h"
#include "core/run/OutputBuffer.h"
#include "core/run/TestExecutor.h"

class IdleCheckThread;
class BuildThread;
class ExecutionProcess;
class VerificationProcess;
class ChildProcess;

class BuildCycle : public wxEvtHandler, private DeliveryListener {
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
    // Stopped; a build test that runs is ended (its group: TERM, kill grace, KILL) and its
    // result handled as such.
    void StopAgent();
    // "Stopping after the current test": no further next-test request; the running build test
    // may finish (within its time limit) and its result is handled; then the agent is stopped,
    // and with quitWhenDone the view is asked to quit. With no test running, at once.
    void StopAfterCurrentTest(bool quitWhenDone);
    // SIGTERM/SIGINT, on the loop: the first is StopAfterCurrentTest(true); the next ends the
    // running test's group at once and then quits.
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
    void VerifyTest(const std::string& appName, const std::string& testFile);

    // Called when a handler of this cycle (or a child-process end handler) threw; the application
    // replaces the default (crash record + reset) to add its message box.
    void SetExceptionHandler(std::function<void(const std::string& what)> handler);

    // ---- worker-thread operations ----
    void StartBuild(BuildAssignment build);                                   // idle-check thread
    void CheckBuildCompleted();                                               // build thread
    void PrepareTestExecution(int64_t specId, const std::string& specFile);  // build thread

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

    // Run control (RunControl.cpp).
    enum class TestEnd { Normal, TimeLimit, Stopped };
    void OnTestTimeLimit(wxTimerEvent& event);
    void OnVerificationTimeLimit(wxTimerEvent& event);
    void StartTimeLimit(wxTimer& timer);
    void EndBuildTest(TestEnd why);
    void AfterTestFinished();
    void CheckTestsEnded();
    std::string GroupRecordPath() const;
    void RecordTestGroup(long pgid);
    void ForgetTestGroup();
    void EndOrphanedTestGroup();
    std::string TestEndReason() const;

    // Test execution (TestLauncher.cpp).
    void StartTestExecution();
    void RunTestProcess(const std::string& framework, const std::string& appName, const std::string& command);
    void CompleteWithoutProcess(const std::string& reason);
    void PrepareResultsFolder(const TestRun& test);
    ExecutionEnv BuildEnvironmentFor(const std::string& appName);

    // Pre-build commands (PreBuildCommands.cpp).
    void RunPreBuildCommandsForBuild();
    void RunPreBuildCommandsBeforeTest();

    // Result reporting (ResultReporting.cpp). Posting happens on the sender thread; the test's
    // completion (clean-up, "ready") goes on when its outcome comes back.
    enum class AfterPost { Archive, Finish, EmptyResult };
    struct PendingResult {
        uint64_t id = 0;  // 0: none in flight
        std::string specFile;
        AfterPost after = AfterPost::Finish;
    };
    // output gives the test's trimmed standard output; it is only asked for when needed, as
    // it may run to tens of megabytes.
    void OnCompleteTestExecution(const std::function<std::string()>& output);
    void SendTestResultToServer(const std::string& document, const std::string& zipPath, AfterPost after);
    void OnResultOutcome(uint64_t id, DeliveryOutcome outcome);
    void ContinueAfterPost(const PendingResult& pending, bool failed);
    void FinishTest();
    void WakeBuildThread();
    void NewBuildReady();

    // DeliveryListener: called on the sender thread, forwarded to this one.
    void OnDeliveryLog(const std::string& level, const std::string& text) override;
    void OnResultHandled(uint64_t id, DeliveryOutcome outcome) override;
    void OnOutboxCount(int count) override;
    // A WARN line on the log page and in the activity log.
    void Warn(const std::string& text);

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
    bool m_wakeBuildThread = false;  // guarded by m_sleepMutex

    std::unique_ptr<ResultSender> m_sender;

    std::unique_ptr<IdleCheckThread> m_idleThread;
    std::unique_ptr<BuildThread> m_buildThread;
    bool m_threadsStarted = false;

    // GUI-thread only.
    ExecutionEnv m_heldEnv;
    bool m_hasHeldEnv = false;
    ExecutionProcess* m_executionProcess = nullptr;
    VerificationProcess* m_verificationProcess = nullptr;
    ResultsFolderGuard m_resultsGuard;
    std::function<void(const std::string&)> m_exceptionHandler;

    // Run control, GUI thread only.
    wxTimer m_testLimitTimer;
    wxTimer m_verificationLimitTimer;
    int m_limitSeconds = 0;         // the limit the running build test got
    long long m_testDeadlineMs = 0;  // steady clock
    long long m_verificationDeadlineMs = 0;
    TestEnd m_testEnd = TestEnd::Normal;
    timespec m_testStart{};         // results older than this are not the running test's
    bool m_stopAfterTest = false;
    bool m_quitWhenStopped = false;
    int m_stopSignals = 0;
    std::vector<std::function<void()>> m_afterTestsEnded;
    PendingResult m_pending;
    bool m_newBuildDeferred = false;
};
