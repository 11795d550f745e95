#include "core/cycle/BuildCycle.h"

#include <wx/intl.h>
#include <wx/log.h>

#include "core/config/AppPaths.h"
#include "core/config/RedactedSettings.h"
#include "core/cycle/AgentStatus.h"
#include "core/cycle/JobFeed.h"
#include "core/cycle/LocalRun.h"
#include "core/job/JournalRecovery.h"
#include "core/log/ActivityLog.h"
#include "core/log/Console.h"
#include "core/log/LogText.h"
#include "core/results/SafeFiles.h"
#include "core/run/process/AdoptedProcesses.h"
#include "core/run/PreBuildRunner.h"
#include "core/run/process/ProcessGroup.h"
#include "core/run/TestRunner.h"
#include "core/server/TandrelIntegration.h"
#include "core/server/TransferAbort.h"
#include "core/status/AgentMetrics.h"

BuildCycle::BuildCycle(AgentView& view, const AgentSettings& settings) : BuildCycle(view, settings, Options{}) {}

BuildCycle::BuildCycle(AgentView& view, const AgentSettings& settings, Options options)
    : m_view(view),
      m_options(options),
      m_log(view),
      m_relay(view, m_log, [this](const std::function<void()>& step) { Guarded(step); },
              [this] { return m_job && m_job->ProcessRunning(); }),
      m_health({[this](const std::string& line) { PostLogLine(line); },
                [this](bool online) { OnLoop([this, online] { m_view.SetOnline(Started() && online); }); }}),
      m_offer({[this](const std::string& level, const std::string& text) {
                   OnLoop([this, level, text] { m_log.Detail(level, text); });
               },
               [this](int64_t buildId, const std::string& text) {
                   OnLoop([this, buildId, text] { m_log.NotTaken(buildId, text); });
                   // The status bar tells of it only while it has no build of its own to tell of.
                   if (m_state.Snapshot().build.build_id <= 0) PostStatusMessage(text);
               }}),
      m_journal(options.journalDir.empty() ? GetConfigDir() + "/running" : options.journalDir),
      m_sleep(options.sleepScale),
      m_settings(settings) {
    SetRedactedValuesFrom(settings);
    m_exceptionHandler = [this](const std::string& what) { HandleUnexpectedError(what); };
    const std::string outbox = m_options.outboxDir.empty() ? GetConfigDir() + "/outbox" : m_options.outboxDir;
    m_results = std::make_unique<ResultPipeline>(
        static_cast<DeliveryListener&>(*this), m_relay,
        ResultPipeline::Options{options.postRetryWaitMs, options.postAttemptDeadlineMs, options.firstResendMs,
                                options.completionWaitMs, outbox},
        settings, [this](const std::string& what) {
            if (m_exceptionHandler) m_exceptionHandler(what);
        });
    m_localRun = std::make_unique<LocalRun>(LocalRun::Needs{
        m_view, m_relay,
        [this](const std::string& app, const AgentSettings& s) { return BuildEnvironmentFor(app, CurrentBuild(), s); },
        [this](const std::function<void()>& step) { Guarded(step); }, [this] { CheckTestsEnded(); }});
    m_preBuild = std::make_unique<PreBuildRunner>(m_relay);
    m_idleThread = std::make_unique<IdleCheckThread>(static_cast<BuildCheckPort&>(*this));
    m_buildThread = std::make_unique<BuildThread>(static_cast<TestRequestPort&>(*this));
}

BuildCycle::~BuildCycle() {
    StopWorkerThreads();
    // Nothing started for a build test or a local run outlives the agent.
    EndRunningTestsNow();
    m_results->Sender().Stop();
    // The job and the runners abandon what still runs: no child calls back into a cycle that is gone.
    m_retired.reset();
    m_job.reset();
    m_preBuild.reset();
    m_localRun.reset();
    m_results.reset();
    DeletePendingEvents();
}

// ---- configuration ------------------------------------------------------------------------

AgentSettings BuildCycle::Settings() const {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_settings;
}

void BuildCycle::ApplySettings(const AgentSettings& settings) {
    SetRedactedValuesFrom(settings);
    m_results->Sender().UseServer(settings.url, settings.tls);
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_settings = settings;
}

ExecutionEnv BuildCycle::BuildEnvironmentFor(const std::string& appName, const BuildAssignment& build,
                                             const AgentSettings& settings) const {
    std::map<std::string, std::string> processEnv = CurrentProcessEnvironment();
    if (m_options.testDisplay) UseTestDisplay(processEnv, m_options.testDisplay());
    return BuildExecutionEnv(settings, build, appName, TempDirectoryFor(settings), processEnv);
}

// ---- threads ----------------------------------------------------------------------------

void BuildCycle::StartWorkerThreads() {
    if (m_threadsStarted) return;
    // Whatever a test starts stays the agent's descendant, even outside the test's group.
    BecomeChildSubreaper();
    // Before the first poll: a test left by a killed agent would write its result into the
    // shared results folder, where the next test's completion would take it.
    TestRunner::EndOrphanedGroup(m_options.groupRecordPath.empty() ? GetConfigDir() + "/test-process-group"
                                                                   : m_options.groupRecordPath,
                                 Settings().kill_grace, m_relay);
    SpeakForLeftTests();
    ResetTransferAbort();
    wxLogNull quiet;  // priorities mean nothing here and the toolkit warns about them
    m_idleThread->SetPriority(25);
    m_idleThread->Run();
    m_buildThread->SetPriority(85);
    m_buildThread->Run();
    m_results->Sender().Start();
    m_threadsStarted = true;
}

// A dead agent of this configuration left tests it had been handed: each server that handed one
// out gets exactly one result for it.
void BuildCycle::SpeakForLeftTests() {
    JournalRecovery recovery(m_journal, m_results->Sender(),
                             {[this](const std::string& level, const std::string& text) { m_log.Both(level, text); },
                              [this](const ResultRow& row) {
                                  m_relay.OnResultRow(row);
                                  JobFeed::LeftTest(row);
                              }});
    recovery.SpeakForDeadAgents(Settings());
}

void BuildCycle::StopWorkerThreads() {
    if (!m_threadsStarted) return;
    m_sleep.RequestStop();
    AbortTransfers();
    m_results->Sender().Stop();
    m_idleThread->Wait();
    m_buildThread->Wait();
    m_threadsStarted = false;
    // Only the worker threads' transfers were meant; later requests (other agents in tests) go on.
    ResetTransferAbort();
}

bool BuildCycle::WorkerThreadsRunning() const {
    return m_threadsStarted && (m_idleThread->IsAlive() || m_buildThread->IsAlive());
}

// ---- posting to the loop, from any thread -----------------------------------------------------

void BuildCycle::OnLoop(std::function<void()> body) {
    CallAfter([this, body = std::move(body)] { Guarded(body); });
}

void BuildCycle::PostStatusMessage(const std::string& text) {
    OnLoop([this, text] {
        UpdateStatusText(text);
        m_view.RefreshDashboard();
    });
}

void BuildCycle::PostServerStatus(const std::string& text, ServerLabelColour colour) {
    OnLoop([this, text, colour] {
        UpdateStatusText(text);
        m_view.SetServerLabelColour(colour);
        m_view.RefreshDashboard();
    });
}

void BuildCycle::PostLogLine(const std::string& taggedLine) {
    OnLoop([this, taggedLine] { m_log.Tagged(taggedLine); });
}

// ---- the server's health ----------------------------------------------------------------------

int BuildCycle::LongestHeartbeatPauseMs() const {
    return BuildThread::Interval(Settings().build_check_interval) * 11 / 10;
}

void BuildCycle::NoteBuildCheck(const BuildCheckResult& answer) { m_health.BuildCheck(answer); }

void BuildCycle::NoteServerAnswer(bool answered, const std::string& error) { m_health.NextTest(answered, error); }

void BuildCycle::ReportServerState() { m_health.Heartbeat(); }

// ---- user actions -----------------------------------------------------------------------

void BuildCycle::StartAgent() {
    m_state.Start();
    m_idleThread->Backoff().Reset();
}

void BuildCycle::UpdateStatusText(const std::string& text) {
    const CycleSnapshot snap = m_state.Snapshot();
    const std::string shown = StatusBarText(snap.started, StateText(snap.state), text);
    if (!shown.empty()) m_view.SetStatusText(shown);
    m_view.CheckOnline();
}

void BuildCycle::SetExceptionHandler(std::function<void(const std::string&)> handler) {
    m_exceptionHandler = std::move(handler);
}

void BuildCycle::Guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        if (m_exceptionHandler) m_exceptionHandler(e.what());
    }
}

void BuildCycle::HandleUnexpectedError(const std::string& what) {
    wxLogMessage("[OnExceptionInMainLoop] Check %s", wxString::FromUTF8(GetCrashLogPath()));
    WriteCrashLog(what);
    ResetAgentAfterError();
    m_view.ShowUnexpectedError(what);
}

void BuildCycle::ResetAgentAfterError() {
    // A result still being posted no longer holds the agent; its outcome is only logged. A test
    // that was handed out and has no result on its way yet is not left for the server to wait on.
    const std::string reason = "the agent hit an unexpected error while handling the test";
    if (m_job) {
        m_job->Abort(reason);
    } else {
        m_results->Reporter().Forget();
        m_results->Reporter().ReportLostTest(m_state.Snapshot().test, reason, Settings());
    }
    const std::optional<BuildAssignment> begun = m_state.Reset();
    const BuildAssignment build = m_state.Snapshot().build;
    if (build.build_id > 0)
        PostLogLine("[ WARN]: Build #" + std::to_string(build.build_id) + " with error, reset Agent to continue");
    PostStatusMessage(AgentStatus::Idle);
    if (begun) {
        AnnounceBuild(*begun);
    } else if (build.build_id > 0) {
        m_view.SetBuild(build.build_id);
        m_view.SetTest("");
    }
}

// ---- stopping -----------------------------------------------------------------------------

void BuildCycle::StopAgent() { ApplyStop(StopRequest::Stop); }

void BuildCycle::StopAfterCurrentTest(bool quitWhenDone) { ApplyStop(StopRequest::StopAfterTest, quitWhenDone); }

void BuildCycle::HandleStopSignal() { ApplyStop(StopRequest::Signal); }

void BuildCycle::ApplyStop(StopRequest request, bool quitWhenDone) {
    const CycleSnapshot snap = m_state.Snapshot();
    const StopDecision decision = m_state.RequestStop(request, m_job && m_job->ProcessRunning(), quitWhenDone);
    if (decision.announce) m_log.Both("INFO", "Stopping after the current test");
    auto endTest = [this] {
        if (m_job)
            m_job->End(TestEnd::Stopped);
        else if (m_state.Snapshot().state == AgentState::Executing)
            m_endNextJob = true;  // handed out, its job not made yet
    };
    if (decision.endTestNow) {
        m_log.Both("WARN", request == StopRequest::Signal ? "Second stop signal: ending the running test now"
                                                       : "Stopping the running test " + snap.test.spec_file);
        endTest();
    }
    // A command the build waits for is ended as well; the build goes on from where it stands.
    if (decision.endTestNow || (request != StopRequest::StopAfterTest && m_preBuild->Busy())) m_preBuild->Cancel();
    if (decision.waitForTest) {
        m_view.SetStatusText(_("Stopping after the current test").utf8_string());
        m_view.CheckOnline();
    }
    if (decision.settleNow) {
        if (decision.quitWhenSettled && snap.state == AgentState::Executing) {
            // Quitting with a result still being handled: the transfer in flight is ended and
            // the result kept in the outbox for the next start.
            m_log.Both("WARN", "Stop signal: quitting now; a result being sent stays in the outbox");
            endTest();
        }
        AfterTestFinished();
    }
}

// After a build test was completed, or at once when none runs.
void BuildCycle::AfterTestFinished() {
    const CycleState::Settled settled = m_state.SettleStop();
    if (settled.stopSettled) {
        // Queued behind the "Ready" that the test's completion posted.
        PostStatusMessage("");
        // Not from inside the end handler that got here: quitting destroys this cycle.
        if (settled.quit) CallAfter([this] { m_view.RequestQuit(); });
    }
    CheckTestsEnded();
}

bool BuildCycle::TestProcessesRunning() const {
    return (m_job && m_job->ProcessRunning()) || m_localRun->Running();
}

void BuildCycle::EndRunningTests(std::function<void()> then) {
    if (!TestProcessesRunning()) {
        if (then) then();
        return;
    }
    if (then) m_afterTestsEnded.push_back(std::move(then));
    if (m_job && m_job->ProcessRunning()) m_job->End(TestEnd::Stopped);
    if (m_localRun->Running()) m_localRun->Stop(Settings().kill_grace);
}

void BuildCycle::CheckTestsEnded() {
    if (m_afterTestsEnded.empty() || TestProcessesRunning()) return;
    auto callbacks = std::move(m_afterTestsEnded);
    m_afterTestsEnded.clear();
    for (auto& callback : callbacks) CallAfter(callback);
}

void BuildCycle::EndRunningTestsNow() {
    m_preBuild->Cancel();
    if (m_job) m_job->EndNow();
    m_localRun->EndNow(Settings().kill_grace);
    // Leftovers of tests that ended on their own are being ended already; finish them too.
    ProcessGroupEnder::KillAllNow();
}

// ---- builds (worker threads, then the loop) ----------------------------------------------------

void BuildCycle::OfferBuild(BuildAssignment offered) {
    // A build whose folders this machine lacks is left to the next poll; the offer said why.
    const std::optional<BuildAssignment> resolved = m_offer.Resolve(std::move(offered), State());
    if (!resolved) return;
    const BuildAssignment& build = *resolved;
    const int64_t id = build.build_id;
    PostServerStatus("New Build: " + std::to_string(id), ServerLabelColour::Green);
    OnLoop([this, id] { m_view.SetBuild(id); });
    const CycleState::Offer offer = m_state.OfferBuild(build);
    if (offer == CycleState::Offer::Ignored) return;
    std::string line = "[BUILD]: New build #" + std::to_string(id) + " for " + CutForLog(build.app_name);
    wxLogMessage("%s", wxString::FromUTF8(line));
    PostLogLine(line);
    if (offer == CycleState::Offer::Deferred) {
        // The running test completes and is reported under its own build first.
        PostLogLine("[ INFO]: Build #" + std::to_string(id) + " starts once the running test is reported");
        return;
    }
    AnnounceBuild(build);
}

void BuildCycle::AnnounceBuild(const BuildAssignment& build) {
    PostStatusMessage(AgentStatus::Prepare);
    const int64_t id = build.build_id;
    OnLoop([this, id] { PrepareBuild(id); });
}

void BuildCycle::PrepareBuild(int64_t buildId) {
    const CycleSnapshot snap = m_state.Snapshot();
    // Only the build being prepared: an event of a build that a newer one replaced is stale.
    if (snap.state != AgentState::Prepare || snap.build.build_id != buildId) return;
    m_view.ClearStats();
    m_view.SetBuild(buildId);
    const AgentSettings settings = Settings();
    m_preBuild->RunForBuild(settings, snap.build, BuildEnvironmentFor("", snap.build, settings), [this, buildId] {
        Guarded([&] {
            if (std::optional<BuildAssignment> next = m_state.BuildPrepared(buildId)) {
                PrepareBuild(next->build_id);
                return;
            }
            if (m_state.Snapshot().build.build_id != buildId) return;
            m_view.SetStatusText(_("Ready").utf8_string());
            m_view.SetBuild(buildId);
        });
    });
}

void BuildCycle::ReleaseTestSlot() {
    if (std::optional<BuildAssignment> begun = m_state.ReleaseTestSlot()) AnnounceBuild(*begun);
}

void BuildCycle::NoTestLeft(const BuildCheckResult& answer, int64_t buildId) {
    NoteBuildCheck(answer);
    // Only the server's exact "None" or "Idle" ends the build.
    if (answer.answer != BuildCheckAnswer::NoBuild || !answer.bare) {
        ReleaseTestSlot();
        return;
    }
    std::optional<BuildAssignment> begun;
    if (!m_state.CompleteBuild(buildId, begun)) return;
    PostLogLine("[ INFO]: Build #" + std::to_string(buildId) + " is completed");
    if (begun) {
        AnnounceBuild(*begun);
        return;
    }
    PostStatusMessage(AgentStatus::Idle);
}

// On the build thread, right after the server's answer: the test is journalled before anything
// else, so that not even a kill before its job exists loses it.
void BuildCycle::TestHandedOut(const AgentSettings& settings, const BuildAssignment& build, int64_t specId,
                               const std::string& specFile) {
    std::string warning;
    JobSnapshot snapshot = TestJob::HandOut(settings, build, specId, specFile, m_journal, warning);
    if (!warning.empty()) PostLogLine(MakeTaggedLogLine("WARN", warning));
    const TestRun& run = snapshot.test;
    if (!m_state.BeginTest(run)) {
        m_journal.Remove(snapshot.journalPath);
        ReleaseTestSlot();
        return;
    }
    PostStatusMessage(_("Executing").utf8_string() + " ...");
    PrintTrace("[DEBUG] Test Exeuction Command: " + CutForLog(run.command) + "\n");
    CallAfter([this, snapshot = std::move(snapshot)]() mutable {
        Guarded([&] { StartJob(std::move(snapshot)); });
    });
}

// ---- the running build test (the loop) ---------------------------------------------------------

void BuildCycle::StartJob(JobSnapshot snapshot) {
    const CycleSnapshot snap = m_state.Snapshot();
    if (snap.state != AgentState::Executing || snap.test.spec_id != snapshot.test.spec_id ||
        snap.test.build_id != snapshot.test.build_id) {
        // Reset meanwhile: the reset spoke for the test already.
        m_journal.Remove(snapshot.journalPath);
        return;
    }
    // A fresh environment for the application of the test about to run: what an earlier test, a
    // local run or another build had may hold another application's variables (and tokens).
    snapshot.env = BuildEnvironmentFor(snapshot.build.app_name, snapshot.build, snapshot.settings);
    m_retired = std::move(m_job);
    m_job = std::make_unique<TestJob>(std::move(snapshot), SlotToken([this] { OnSlotReleased(); }),
                                      TestJob::Collaborators{m_relay, m_results->Reporter(),
                                                             *m_preBuild, m_journal},
                                      static_cast<JobEvents&>(*this));
    if (m_endNextJob) {
        m_endNextJob = false;
        m_job->End(TestEnd::Stopped);
    }
    m_job->Start();
}

void BuildCycle::OnJobLog(const std::string& level, const std::string& text) { m_log.Both(level, text); }

void BuildCycle::OnJobTestStarting(const TestRun& test) {
    // The test's own start line (SetTest) says it for a console.
    m_view.AppendLogDetail("INFO", "Execute test: " + CutForLog(test.spec_file));
    m_view.SetTest(test.spec_file);
    JobFeed::TestStarted(test, m_job ? m_job->Settings().test_timeout : 0);
}

void BuildCycle::OnJobOutput(const OutputRange& output, const OutputRange& errors) {
    m_view.AppendTestOutputRanges(output, errors);
    JobFeed::FinalOutput(output, errors);
    // The test's process is gone: whoever waited for the running tests to end may go on.
    CallAfter([this] { CheckTestsEnded(); });
}

void BuildCycle::OnJobFinished(const JobResult& result) {
    JobFeed::Finished(result);
    if (result.aborted) return;
    if (Started())
        m_view.AppendLogDetail("INFO", "Get ready for next test");
    else
        m_view.AppendLog("INFO", "Test handled; the agent stays stopped");
    m_view.SetTest("");
}

void BuildCycle::OnJobError(const std::string& what) {
    if (m_exceptionHandler) m_exceptionHandler(what);
}

// The job let the test slot go: the cycle takes the next test, or the build that waited.
void BuildCycle::OnSlotReleased() {
    const bool started = Started();
    const std::optional<BuildAssignment> begun = m_state.FinishTest();
    // A stopped agent takes no next test: it says "Stopped", whichever stop got it there.
    PostStatusMessage(started ? _("Ready").utf8_string() : std::string());
    if (Settings().immediate_next_test) m_sleep.WakeBuildThread();
    if (begun) AnnounceBuild(*begun);
    AfterTestFinished();
    // The job is still on the stack that released the slot: it goes once that has returned.
    CallAfter([this] {
        if (m_job && m_job->Finished()) m_retired = std::move(m_job);
        m_retired.reset();
    });
}

// ---- local runs ---------------------------------------------------------------------------

void BuildCycle::VerifyTest(const std::string& appName, const std::string& testFile) {
    m_localRun->Verify(appName, testFile, Settings());
}

void BuildCycle::StopLocalRun() { m_localRun->Stop(Settings().kill_grace); }

bool BuildCycle::LocalRunRunning() const { return m_localRun->Running(); }

// ---- from the sender thread ------------------------------------------------------------------

void BuildCycle::OnDeliveryLog(const std::string& level, const std::string& text) {
    CallAfter([this, level, text] { m_view.AppendLog(level, text); });
}

void BuildCycle::OnResultHandled(uint64_t id, DeliveryOutcome outcome) {
    OnLoop([this, id, outcome] { m_results->Reporter().OnResultOutcome(id, outcome); });
}

void BuildCycle::OnOutboxCount(int count) {
    AgentMetrics::Global().SetOutboxPending(count);
    CallAfter([this, count] { m_view.SetOutboxCount(count); });
}
