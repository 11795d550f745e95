// One build test from the moment the server handed it out until its result is safe: the per-test
// commands, the framework's folder and environment, launch, time limit, end, reading and judging
// the result, the zip, handing it to the sender, archiving and clean-up. It works from a snapshot
// taken at hand-out (settings, build, environment), so an Apply changes the next test, never this
// one, and its result goes to the server that handed it out. However it ends (its own end, a
// stop, a reset, an exception inside the agent), it reports exactly once, from Finish, and gives
// the test slot back. Event loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/config/AgentConfig.h"
#include "core/job/JobJournal.h"
#include "core/job/SlotToken.h"
#include "core/results/ResultReporter.h"
#include "core/results/TestOutcome.h"
#include "core/run/process/ChildProcessClient.h"
#include "core/run/ExecutionEnv.h"
#include "core/run/TestEnd.h"
#include "core/run/TestExecutor.h"
#include "core/server/BuildAssignment.h"

class PreBuildRunner;
class TestRunner;
class TestJob;

// How a job came out; given once.
struct JobResult {
    TestRun test;
    TestOutcome outcome = TestOutcome::LoadError;
    bool submitted = false;  // a result went to the sender
    DeliveryOutcome delivery = DeliveryOutcome::Declined;
    int64_t durationMs = -1;  // from launch to the end of result handling; -1 without a launch
    bool aborted = false;     // ended by a reset or an error inside the agent
};

// What the job tells whoever runs it (the build cycle); on the loop.
class JobEvents {
  public:
    virtual ~JobEvents() = default;
    virtual void OnJobLog(const std::string& level, const std::string& text) = 0;
    // The test itself is about to start (its per-test commands are done), with its time limit.
    virtual void OnJobTestStarting(const TestRun& test, int timeoutSeconds) = 0;
    // All the test printed, once it has ended.
    virtual void OnJobOutput(const OutputRange& output, const OutputRange& errors) = 0;
    // Exactly once per job; the slot is given back right after.
    virtual void OnJobFinished(const JobResult& result) = 0;
    // An exception escaped a step of the job: the job has finished already (as a load error
    // unless its result was on its way); the cycle records the crash.
    virtual void OnJobError(const std::string& what) = 0;
};

// What a job is given at hand-out.
struct JobSnapshot {
    AgentSettings settings;
    BuildAssignment build;
    TestRun test;
    ExecutionEnv env;         // the application's environment, working folder not chosen yet
    std::string journalPath;  // its record in running/ ("" when it could not be written)
    JobRecord record;
};

class TestJob {
  public:
    struct Collaborators {
        RunListener& runListener;  // live output and runner log lines
        ResultReporter& reporter;
        PreBuildRunner& preBuild;
        const JobJournal& journal;
    };

    // The snapshot of a test the server just handed out under these settings: its command, its
    // result path (the results folder made when missing) and its record, written to the journal
    // (any thread). `warning` says why the record could not be written, if so.
    static JobSnapshot HandOut(const AgentSettings& settings, const BuildAssignment& build, int64_t specId,
                               const std::string& specFile, const JobJournal& journal, std::string& warning);

    TestJob(JobSnapshot snapshot, SlotToken slot, Collaborators with, JobEvents& events);
    ~TestJob();
    TestJob(const TestJob&) = delete;
    TestJob& operator=(const TestJob&) = delete;

    // Runs the per-test commands, then the test.
    void Start();
    // Ends the test's group (TERM, grace, KILL); its result is handled as such. Before the launch,
    // the test is not started and the server hears why.
    void End(TestEnd why);
    // Blocking, for a quit that cannot wait for the loop.
    void EndNow();
    // The agent is reset after an unexpected error: unless its result is on its way already, the
    // server gets a load error saying so; the job finishes at once.
    void Abort(const std::string& reason);

    bool ProcessRunning() const;
    bool Finished() const { return m_finished; }
    const TestRun& Test() const { return m_snapshot.test; }
    const AgentSettings& Settings() const { return m_snapshot.settings; }

  private:
    void Launch();
    void OnEnded(OutputBuffer& output, OutputBuffer& errors);
    void WithoutProcess(const std::string& reason);
    void OnGroupStarted(long pgid, unsigned long long leaderStart);
    void Finish(const ReportOutcome& report, bool aborted);
    ResultReporter::SafeHandler DropRecordWhenSafe(const std::weak_ptr<bool>& alive);
    void Guarded(const std::function<void()>& step);

    JobSnapshot m_snapshot;
    SlotToken m_slot;
    Collaborators m_with;
    JobEvents& m_events;
    std::unique_ptr<TestRunner> m_runner;
    int64_t m_launchedMs = 0;  // steady clock; 0 before the launch
    bool m_finished = false;
    std::shared_ptr<bool> m_alive;  // callbacks queued on other objects check it
};
