#include "core/cycle/BuildCycle.h"

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>

#include <chrono>

#include "core/config/AppPaths.h"
#include "core/config/RedactedSettings.h"
#include "core/cycle/AgentStatus.h"
#include "core/cycle/CheckoutFolder.h"
#include "core/delivery/ResultForm.h"
#include "core/job/JournalRecovery.h"
#include "core/log/ActivityLog.h"
#include "core/log/Console.h"
#include "core/log/LogText.h"
#include "core/results/LocalRunVerdict.h"
#include "core/results/SafeFiles.h"
#include "core/run/AdoptedProcesses.h"
#include "core/run/LocalRunner.h"
#include "core/run/PreBuildRunner.h"
#include "core/run/ProcessGroup.h"
#include "core/run/TestRunner.h"
#include "core/server/TandrelIntegration.h"
#include "core/server/TransferAbort.h"
#include "core/run/Framework.h"
#include "core/status/AgentMetrics.h"
#include "core/status/StatusFeed.h"

namespace {

// What the status page says of a result's delivery.
const char* DeliveryLabel(DeliveryOutcome outcome) {
    switch (outcome) {
        case DeliveryOutcome::Accepted: return "delivered";
        case DeliveryOutcome::Kept: return "kept";
        case DeliveryOutcome::Declined: return "declined";
        case DeliveryOutcome::Lost: return "lost";
    }
    return "lost";
}

// A child's last line without a line end is left out of a local run's output.
OutputRange CompleteLinesOnly(OutputBuffer& text) { return text.Range(0, text.CompleteLinesEnd()); }

}  // namespace

BuildCycle::BuildCycle(AgentView& view, const AgentSettings& settings) : BuildCycle(view, settings, Options{}) {}

BuildCycle::BuildCycle(AgentView& view, const AgentSettings& settings, Options options)
    : m_view(view),
      m_options(options),
      m_journal(options.journalDir.empty() ? GetConfigDir() + "/running" : options.journalDir),
      m_settings(settings) {
    SetRedactedValuesFrom(settings);
    m_exceptionHandler = [this](const std::string& what) { HandleUnexpectedError(what); };
    ResultSender::Options senderOptions;
    senderOptions.retryWaitMs = m_options.postRetryWaitMs;
    senderOptions.attemptDeadlineMs = m_options.postAttemptDeadlineMs;
    senderOptions.firstResendMs = m_options.firstResendMs;
    const std::string outbox = m_options.outboxDir.empty() ? GetConfigDir() + "/outbox" : m_options.outboxDir;
    m_sender = std::make_unique<ResultSender>(outbox, static_cast<DeliveryListener&>(*this), senderOptions);
    m_sender->UseServer(settings.url, settings.tls);
    m_reporter = std::make_unique<ResultReporter>(static_cast<ReportListener&>(*this), *m_sender,
                                                  m_options.completionWaitMs);
    m_reporter->SetErrorHandler([this](const std::string& what) {
        if (m_exceptionHandler) m_exceptionHandler(what);
    });
    // A process that left its test's group (setsid) and outlived it was adopted by the agent:
    // it goes before the result is read, so it cannot write this test's or the next one's.
    m_reporter->SetBeforeReading([](const TestEndInfo& end, const AgentSettings& jobSettings) {
        const int ended = EndAdoptedChildren(end.startTicks, jobSettings.kill_grace * 1000);
        return ended == 0 ? std::string()
                          : "Ended " + std::to_string(ended) + " process(es) that the test left outside its group";
    });
    m_localRunner = std::make_unique<LocalRunner>(
        static_cast<RunListener&>(*this), [this](bool current, int exitStatus, OutputBuffer& out, OutputBuffer& err) {
            Guarded([&] {
                wxLogMessage("[INFO] The test verification process termindates");
                if (current) m_view.EnableRunButton(true);
                // The verdict first: what the run's JUnit output says, else how it ended.
                m_view.AppendTestOutput(LocalRunVerdict(out.Text(), exitStatus) + "\n", "");
                m_view.AppendTestOutputRanges(OutputRange{}, CompleteLinesOnly(err));
                m_view.AppendTestOutputRanges(CompleteLinesOnly(out), OutputRange{});
            });
            CheckTestsEnded();
        });
    m_preBuild = std::make_unique<PreBuildRunner>(static_cast<RunListener&>(*this));
    m_idleThread = std::make_unique<IdleCheckThread>(static_cast<BuildCheckPort&>(*this));
    m_buildThread = std::make_unique<BuildThread>(static_cast<TestRequestPort&>(*this));
}

BuildCycle::~BuildCycle() {
    StopWorkerThreads();
    // Nothing started for a build test or a local run outlives the agent.
    EndRunningTestsNow();
    m_sender->Stop();
    // The job and the runners abandon what still runs: no child calls back into a cycle that is gone.
    m_retired.reset();
    m_job.reset();
    m_preBuild.reset();
    m_localRunner.reset();
    m_reporter.reset();
    DeletePendingEvents();
}

// ---- configuration ------------------------------------------------------------------------

AgentSettings BuildCycle::Settings() const {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_settings;
}

void BuildCycle::ApplySettings(const AgentSettings& settings) {
    SetRedactedValuesFrom(settings);
    m_sender->UseServer(settings.url, settings.tls);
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
                                 Settings().kill_grace, static_cast<RunListener&>(*this));
    SpeakForLeftTests();
    ResetTransferAbort();
    wxLogNull quiet;  // priorities mean nothing here and the toolkit warns about them
    m_idleThread->SetPriority(25);
    m_idleThread->Run();
    m_buildThread->SetPriority(85);
    m_buildThread->Run();
    m_sender->Start();
    m_threadsStarted = true;
}

// A dead agent of this configuration left tests it had been handed: each server that handed one
// out gets exactly one result for it.
void BuildCycle::SpeakForLeftTests() {
    JournalRecovery recovery(m_journal, *m_sender,
                             {[this](const std::string& level, const std::string& text) { LogBoth(level, text); },
                              [this](const ResultRow& row) {
                                  OnResultRow(row);
                                  AgentMetrics::Global().CountTest(row.outcome, -1.0);
                              }});
    recovery.SpeakForDeadAgents(Settings());
}

void BuildCycle::StopWorkerThreads() {
    if (!m_threadsStarted) return;
    {
        std::lock_guard<std::mutex> lock(m_sleepMutex);
        m_stopRequested = true;
    }
    m_sleepWake.notify_all();
    AbortTransfers();
    m_sender->Stop();
    m_idleThread->Wait();
    m_buildThread->Wait();
    m_threadsStarted = false;
    // Only the worker threads' transfers were meant; later requests (other agents in tests) go on.
    ResetTransferAbort();
}

bool BuildCycle::WorkerThreadsRunning() const {
    return m_threadsStarted && (m_idleThread->IsAlive() || m_buildThread->IsAlive());
}

bool BuildCycle::SleepFor(int ms) {
    auto duration = std::chrono::microseconds(static_cast<long long>(ms * m_options.sleepScale * 1000.0));
    std::unique_lock<std::mutex> lock(m_sleepMutex);
    return !m_sleepWake.wait_for(lock, duration, [this] { return m_stopRequested.load(); });
}

bool BuildCycle::SleepBuildInterval(int ms) {
    auto duration = std::chrono::microseconds(static_cast<long long>(ms * m_options.sleepScale * 1000.0));
    std::unique_lock<std::mutex> lock(m_sleepMutex);
    m_sleepWake.wait_for(lock, duration, [this] { return m_stopRequested.load() || m_wakeBuildThread; });
    m_wakeBuildThread = false;
    return !m_stopRequested.load();
}

void BuildCycle::WakeBuildThread() {
    {
        std::lock_guard<std::mutex> lock(m_sleepMutex);
        m_wakeBuildThread = true;
    }
    m_sleepWake.notify_all();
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
    OnLoop([this, taggedLine] {
        auto [level, text] = SplitTaggedLogLine(taggedLine);
        PrintOut("|" + level + "|" + text + "\n");
        m_view.AppendLog(level, text);
    });
}

// ---- the server's health ----------------------------------------------------------------------

int BuildCycle::LongestHeartbeatPauseMs() const {
    return BuildThread::Interval(Settings().build_check_interval) * 11 / 10;
}

void BuildCycle::NoteBuildCheck(const BuildCheckResult& answer) {
    const ServerHealth::Note note = answer.ServerAnswered() ? m_health.Answered()
                                                            : m_health.Failed("Build check", answer.error);
    StatusFeed::Global().ServerAnswer(answer.ServerAnswered(), answer.error.empty() ? "no answer" : answer.error);
    if (!note.level.empty()) PostLogLine(MakeTaggedLogLine(note.level, note.text));
    ShowServerOnline();
}

void BuildCycle::NoteServerAnswer(bool answered, const std::string& error) {
    const ServerHealth::Note note = answered ? m_health.Answered() : m_health.Failed("Next test request", error);
    StatusFeed::Global().ServerAnswer(answered, error.empty() ? "no answer" : error);
    if (!note.level.empty()) PostLogLine(MakeTaggedLogLine(note.level, note.text));
}

// The heartbeat carries what the last request found: online only after an answer, and nothing
// before the first request has ended (offline then would only be a guess).
void BuildCycle::ReportServerState() {
    if (m_health.Checked()) ShowServerOnline();
}

void BuildCycle::ShowServerOnline() {
    const bool online = m_health.Online();
    OnLoop([this, online] { m_view.SetOnline(Started() && online); });
}

void BuildCycle::LogBoth(const std::string& level, const std::string& text) {
    wxLogMessage("[%s] %s", wxString::FromUTF8(level), wxString::FromUTF8(text));
    PrintOut("|" + level + "|" + text + "\n");
    m_view.AppendLog(level, text);
}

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
        m_reporter->Forget();
        m_reporter->ReportLostTest(m_state.Snapshot().test, reason, Settings());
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
    if (decision.announce) LogBoth("INFO", "Stopping after the current test");
    auto endTest = [this] {
        if (m_job)
            m_job->End(TestEnd::Stopped);
        else if (m_state.Snapshot().state == AgentState::Executing)
            m_endNextJob = true;  // handed out, its job not made yet
    };
    if (decision.endTestNow) {
        LogBoth("WARN", request == StopRequest::Signal ? "Second stop signal: ending the running test now"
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
            LogBoth("WARN", "Stop signal: quitting now; a result being sent stays in the outbox");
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
    return (m_job && m_job->ProcessRunning()) || m_localRunner->Running();
}

void BuildCycle::EndRunningTests(std::function<void()> then) {
    if (!TestProcessesRunning()) {
        if (then) then();
        return;
    }
    if (then) m_afterTestsEnded.push_back(std::move(then));
    if (m_job && m_job->ProcessRunning()) m_job->End(TestEnd::Stopped);
    if (m_localRunner->Running()) m_localRunner->Stop(Settings().kill_grace);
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
    m_localRunner->EndNow(Settings().kill_grace);
    // Leftovers of tests that ended on their own are being ended already; finish them too.
    ProcessGroupEnder::KillAllNow();
}

// ---- builds (worker threads, then the loop) ----------------------------------------------------

void BuildCycle::OfferBuild(BuildAssignment build) {
    const int64_t id = build.build_id;
    const std::string checkout = FirstExistingCandidate(build.agent_work_dir);
    // A folder this machine lacks: say so everywhere and leave the build to the next poll.
    auto refuse = [&](const std::string& console, const std::string& what, const std::string& folder) {
        PrintOut(console);
        std::string warning = "[ WARN]: " + CutForLog(build.app_name) + "'s " + what + ": " + CutForLog(folder) +
                              " not exists on the agent machine";
        wxLogMessage("%s, ignore the build.", wxString::FromUTF8(warning));
        PostLogLine(warning);
    };
    PrintOut("Start build: " + State() + "\n");
    OnLoop([this, id] { m_view.SetBuild(id); });
    if (checkout.empty()) {
        refuse("[INFO] checkout dir " + CutForLog(build.agent_work_dir) + " not exists\n", "checked out directory",
               build.agent_work_dir);
        return;
    }
    build.agent_work_dir = checkout;
    build.ui_tests_dir = checkout + "/" + build.ui_tests_dir;
    if (!DirectoryExists(build.ui_tests_dir)) {
        refuse("[INFO] spec dir " + CutForLog(build.ui_tests_dir) + " not exists \n", "test directory",
               build.ui_tests_dir);
        return;
    }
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
    PrintOut("[DEBUG] Test Exeuction Command: " + CutForLog(run.command) + "\n");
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
                                      TestJob::Collaborators{static_cast<RunListener&>(*this), *m_reporter,
                                                             *m_preBuild, m_journal},
                                      static_cast<JobEvents&>(*this));
    if (m_endNextJob) {
        m_endNextJob = false;
        m_job->End(TestEnd::Stopped);
    }
    m_job->Start();
}

void BuildCycle::OnJobLog(const std::string& level, const std::string& text) { LogBoth(level, text); }

void BuildCycle::OnJobTestStarting(const TestRun& test) {
    m_view.AppendLog("INFO", "Execute test: " + CutForLog(test.spec_file));
    m_view.SetTest(test.spec_file);
    const Framework* framework = FrameworkForScript(test.script_path);
    StatusFeed::Global().TestStarted(test.spec_id, test.spec_file, framework ? framework->displayName : std::string(),
                                     std::chrono::system_clock::now(), m_job ? m_job->Settings().test_timeout : 0);
}

void BuildCycle::OnJobOutput(const OutputRange& output, const OutputRange& errors) {
    m_view.AppendTestOutputRanges(output, errors);
    StatusFeed& feed = StatusFeed::Global();
    if (feed.Enabled()) {
        // The lines the live preview had not passed on yet, and the last of the error output.
        OutputRange rest = output;
        rest.begin = output.begin + std::min(output.Size(), feed.OutputRestFrom(output.Size()));
        feed.OutputLines(rest.Text());
        OutputRange lastErrors = errors;
        lastErrors.begin = errors.end - std::min(errors.Size(), StatusFeed::kOutputWindow);
        feed.OutputLines(lastErrors.Text());
    }
    // The test's process is gone: whoever waited for the running tests to end may go on.
    CallAfter([this] { CheckTestsEnded(); });
}

void BuildCycle::OnJobFinished(const JobResult& result) {
    AgentMetrics::Global().CountTest(result.outcome, result.durationMs >= 0 ? result.durationMs / 1000.0 : -1.0);
    StatusFeed::Global().TestResult(result.test.spec_id, result.test.spec_file, TestOutcomeLabel(result.outcome));
    if (result.submitted)
        StatusFeed::Global().Delivery(result.test.spec_id, DeliveryLabel(result.delivery));
    if (result.aborted) return;
    m_view.AppendLog("INFO", Started() ? "Get ready for next test" : "Test handled; the agent stays stopped");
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
    if (Settings().immediate_next_test) WakeBuildThread();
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
    TestRun local;
    std::string command = BuildTestCommand(testFile, local);
    if (command.empty()) {
        m_view.AppendTestOutput("Unsupported test format: " + testFile, "");
        return;
    }
    const AgentSettings settings = Settings();
    ExecutionEnv env = BuildEnvironmentFor(appName, CurrentBuild(), settings);
    env.cwd = ParentOfScriptDir(testFile);
    wxLogMessage("[DEBUG] Execute Command: %s", wxString::FromUTF8(command));
    m_view.AppendTestOutput(command + "\n\n", "");
    m_view.EnableRunButton(false);
    if (!m_localRunner->Start(command, env, settings.test_timeout, settings.kill_grace)) {
        PrintErr("Process launch error0\n");
        m_view.EnableRunButton(true);
    }
}

void BuildCycle::StopLocalRun() { m_localRunner->Stop(Settings().kill_grace); }

bool BuildCycle::LocalRunRunning() const { return m_localRunner->Running(); }

// ---- from the runners and the reporter (the loop) -------------------------------------------

void BuildCycle::OnRunOutput(const void* source, const OutputRange& lines) {
    Guarded([&] { m_view.ShowLiveTestOutput(source, lines); });
    if (StatusFeed::Global().Enabled() && m_job && m_job->ProcessRunning()) StatusFeed::Global().OutputLines(lines.Text());
}

void BuildCycle::OnRunOutputEnd(const void* source) {
    Guarded([&] { m_view.EndLiveTestOutput(source); });
}

// The runners write their own activity-log lines; warnings are printed as log-page lines are.
void BuildCycle::OnRunLog(const std::string& level, const std::string& text) {
    if (level == "WARN") PrintOut("|" + level + "|" + text + "\n");
    m_view.AppendLog(level, text);
}

void BuildCycle::OnRunFinalOutput(const OutputRange& text, const OutputRange& errors) {
    m_view.AppendTestOutputRanges(text, errors);
}

void BuildCycle::OnReportLog(const std::string& level, const std::string& text) { m_view.AppendLog(level, text); }

void BuildCycle::OnResultRow(const ResultRow& row) { m_view.AddResultRow(row); }

// ---- from the sender thread ------------------------------------------------------------------

void BuildCycle::OnDeliveryLog(const std::string& level, const std::string& text) {
    CallAfter([this, level, text] { m_view.AppendLog(level, text); });
}

void BuildCycle::OnResultHandled(uint64_t id, DeliveryOutcome outcome) {
    OnLoop([this, id, outcome] { m_reporter->OnResultOutcome(id, outcome); });
}

void BuildCycle::OnOutboxCount(int count) {
    AgentMetrics::Global().SetOutboxPending(count);
    CallAfter([this, count] { m_view.SetOutboxCount(count); });
}
