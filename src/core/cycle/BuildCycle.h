// The hub of the build cycle: it owns the state (CycleState), the two worker threads, the job of
// the running build test, the local run, the pre-build runner and the result pipeline, connects
// them, and turns their events into state transitions in one place. What is said, where a build's
// folders are, what the server's answers mean, how a job starts and how a stop is carried out
// live in its collaborators (CycleLog, ViewRelay, JobRelay, BuildOffer, ServerHealthNotes,
// JobStarter, StopControl, WorkerThreads, AgentLeftovers). It knows the window only through
// AgentView, so the whole cycle runs in a console event loop as well. Nothing depends on it but
// the programs that build it.
#pragma once

#include <wx/event.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config/AgentConfig.h"
#include "core/cycle/view/AgentView.h"
#include "core/cycle/offer/BuildOffer.h"
#include "core/cycle/threads/BuildThread.h"
#include "core/cycle/view/CycleLog.h"
#include "core/cycle/CycleState.h"
#include "core/cycle/threads/IdleCheckThread.h"
#include "core/cycle/jobs/JobRelay.h"
#include "core/cycle/jobs/ResultPipeline.h"
#include "core/cycle/view/ServerHealthNotes.h"
#include "core/cycle/StopControl.h"
#include "core/cycle/jobs/TestEndWaiters.h"
#include "core/cycle/jobs/TestEnvironment.h"
#include "core/cycle/view/ViewRelay.h"
#include "core/cycle/threads/WorkerSleep.h"
#include "core/cycle/threads/WorkerThreads.h"
#include "core/job/JobJournal.h"
#include "core/job/TestJob.h"
#include "core/server/BuildAssignment.h"
#include "core/server/ServerHealth.h"

class BuildPreparation;
class JobStarter;
class LocalRun;
class PreBuildRunner;

class BuildCycle : public wxEvtHandler, public BuildCheckPort, public TestRequestPort {
  public:
    struct Options {
        // Worker-thread sleeps are multiplied by this; tests shorten them.
        double sleepScale = 1.0;
        // Waits inside result posting (after an unanswered attempt) and before reading a result.
        int postRetryWaitMs = 1000;
        int completionWaitMs = 10;
        // The test-group record of an agent of an earlier version (ended at start when its agent
        // is gone); empty: "test-process-group" in the configuration folder.
        std::string groupRecordPath;
        // The journal of handed-out tests; empty: <configuration folder>/running.
        std::string journalDir;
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
    AgentSettings Settings() const override;
    // Takes effect for the next test; the running one keeps what it was handed out with.
    void ApplySettings(const AgentSettings& settings);

    // ---- shared state ----
    CycleSnapshot Snapshot() const override { return m_state.Snapshot(); }
    std::string State() const { return StateText(m_state.State()); }
    bool Started() const override { return m_state.Started(); }
    BuildAssignment CurrentBuild() const { return m_state.Snapshot().build; }
    TestRun CurrentTest() const { return m_state.Snapshot().test; }
    const ServerHealth& Health() const { return m_health.Health(); }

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
    bool StoppingAfterTest() const { return m_state.StoppingAfterTest(); }
    // A build test or local run is running (or being ended).
    bool TestProcessesRunning() const;
    // Ends every running build test and local run (not background pre-build commands) and
    // calls then() on the loop once their ends have been handled (at once when there are none).
    void EndRunningTests(std::function<void()> then);
    // The same, blocking, for a quit that cannot wait for the loop.
    void EndRunningTestsNow();
    // First speaks for the tests a dead agent of this configuration left (ending their groups).
    void StartWorkerThreads();
    // Asks both threads to stop, wakes their sleeps and aborts their transfers, then waits for them.
    void StopWorkerThreads();
    bool WorkerThreadsRunning() const;
    void UpdateStatusText(const std::string& text);
    void ResetAgentAfterError();
    // An exception escaped a handler: recorded in the crash log, shown, and the agent reset.
    void HandleUnexpectedError(const std::string& what);
    // A local run of one test file from the Test Output page.
    void VerifyTest(const std::string& appName, const std::string& testFile);
    void StopLocalRun();
    bool LocalRunRunning() const;

    // Called when a handler of this cycle (or a child-process end handler) threw; the default is
    // HandleUnexpectedError. Tests replace it.
    void SetExceptionHandler(std::function<void(const std::string& what)> handler);

    // The longest pause between two reports of the server's state: the build thread's pause (the
    // interval as the thread takes it, jitter included). A view that hears nothing for longer
    // (plus its own margin) shows the server as gone.
    int LongestHeartbeatPauseMs() const;

    // ---- worker-thread ports ----
    bool StopRequested() const override { return m_sleep.StopRequested(); }
    bool SleepFor(int ms) override { return m_sleep.Sleep(ms); }
    bool SleepBuildInterval(int ms) override { return m_sleep.SleepBuildInterval(ms); }
    void NoteBuildCheck(const BuildCheckResult& answer) override;
    void PostStatusMessage(const std::string& text) override;
    void PostServerStatus(const std::string& text, ServerLabelColour colour) override;
    void PostLogLine(const std::string& taggedLine) override;
    void OfferBuild(BuildAssignment build) override;
    std::optional<BuildAssignment> TakeTestSlot() override { return m_state.TakeTestSlot(); }
    void ReleaseTestSlot() override;
    void NoTestLeft(const BuildCheckResult& answer, int64_t buildId) override;
    void TestHandedOut(const AgentSettings& settings, const BuildAssignment& build, int64_t specId,
                       const std::string& specFile) override;
    void NoteServerAnswer(bool answered, const std::string& error) override;
    void ReportServerState() override;

  private:
    // Transitions and their consequences (GUI thread).
    void AnnounceBuild(const BuildAssignment& build);  // any thread: Prepare status, then its preparation
    void StartJob(JobSnapshot snapshot);
    void EndTest();
    void OnSlotReleased();
    void CheckTestsEnded();

    // Runs a handler on the loop, routing a thrown exception to the exception handler.
    void Guarded(const std::function<void()>& body);
    void OnLoop(std::function<void()> body);

    AgentView& m_view;
    Options m_options;
    CycleState m_state;
    CycleLog m_log;  // the loop only
    ViewRelay m_relay;
    JobRelay m_jobRelay;
    ServerHealthNotes m_health;
    BuildOffer m_offer;  // the build-check thread only
    JobJournal m_journal;
    WorkerSleep m_sleep;
    TestEnvironment m_environment;

    mutable std::mutex m_settingsMutex;
    AgentSettings m_settings;

    std::unique_ptr<ResultPipeline> m_results;
    std::unique_ptr<LocalRun> m_localRun;
    std::unique_ptr<PreBuildRunner> m_preBuild;
    std::unique_ptr<BuildPreparation> m_preparation;
    std::unique_ptr<JobStarter> m_starter;
    std::unique_ptr<StopControl> m_stop;
    std::unique_ptr<TestEndWaiters> m_endWaiters;
    std::unique_ptr<WorkerThreads> m_threads;

    // GUI thread only.
    std::unique_ptr<TestJob> m_job;      // the running build test
    std::unique_ptr<TestJob> m_retired;  // the last one, deleted once its own call has returned
    bool m_endNextJob = false;           // a stop ended the test between its hand-out and its job
    std::function<void(const std::string&)> m_exceptionHandler;
};
