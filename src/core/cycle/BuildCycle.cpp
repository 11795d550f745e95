#include "core/cycle/BuildCycle.h"

#include <wx/intl.h>
#include <wx/log.h>

#include "core/config/AppPaths.h"
#include "core/config/RedactedSettings.h"
#include "core/cycle/AgentLeftovers.h"
#include "core/cycle/view/AgentStatus.h"
#include "core/cycle/offer/BuildPreparation.h"
#include "core/cycle/view/JobFeed.h"
#include "core/cycle/jobs/JobStarter.h"
#include "core/cycle/LocalRun.h"
#include "core/cycle/UnexpectedError.h"
#include "core/log/ActivityLog.h"
#include "core/log/Console.h"
#include "core/log/LogText.h"
#include "core/run/PreBuildRunner.h"
#include "core/run/process/ProcessGroup.h"
#include "core/server/TandrelIntegration.h"

namespace {

std::string OrInConfigDir(const std::string& path, const char* name) {
    return path.empty() ? GetConfigDir() + "/" + name : path;
}

}  // namespace

BuildCycle::BuildCycle(AgentView& view, const AgentSettings& settings)
    : BuildCycle(view, settings, Options{}) {}

BuildCycle::BuildCycle(AgentView& view, const AgentSettings& settings, Options options)
    : m_view(view),
      m_options(options),
      m_log(view),
      m_relay(
          view, m_log, [this](const std::function<void()>& step) { Guarded(step); },
          [this] { return m_job && m_job->ProcessRunning(); }),
      m_jobRelay({view, m_log, [this] { return Started(); },
                  [this] { CallAfter([this] { CheckTestsEnded(); }); },
                  [this](const std::string& what) {
                      if (m_exceptionHandler) m_exceptionHandler(what);
                  }}),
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
      m_journal(OrInConfigDir(options.journalDir, "running")),
      m_sleep(options.sleepScale),
      m_environment(options.testDisplay),
      m_settings(settings) {
    SetRedactedValuesFrom(settings);
    m_exceptionHandler = [this](const std::string& what) { HandleUnexpectedError(what); };
    m_results = std::make_unique<ResultPipeline>(
        m_view, m_relay,
        ResultPipeline::Options{options.postRetryWaitMs, options.postAttemptDeadlineMs, options.firstResendMs,
                                options.completionWaitMs, OrInConfigDir(options.outboxDir, "outbox")},
        settings, [this](const std::string& what) {
            if (m_exceptionHandler) m_exceptionHandler(what);
        });
    m_localRun = std::make_unique<LocalRun>(LocalRun::Needs{
        m_view, m_relay,
        [this](const std::string& app, const AgentSettings& s) {
            return m_environment.For(app, CurrentBuild(), s);
        },
        [this](const std::function<void()>& step) { Guarded(step); }, [this] { CheckTestsEnded(); }});
    m_preBuild = std::make_unique<PreBuildRunner>(m_relay);
    m_preparation = std::make_unique<BuildPreparation>(
        BuildPreparation::Needs{m_state, m_view, *m_preBuild, m_environment, [this] { return Settings(); },
                                [this](const std::function<void()>& step) { Guarded(step); }});
    m_starter = std::make_unique<JobStarter>(
        m_journal, m_environment,
        TestJob::Collaborators{m_relay, m_results->Reporter(), *m_preBuild, m_journal}, m_jobRelay);
    m_stop = std::make_unique<StopControl>(StopControl::Needs{
        m_state, m_log, m_view, *m_preBuild, [this] { return m_job && m_job->ProcessRunning(); },
        [this] { EndTest(); },
        // Queued behind the "Ready" that the test's completion posted.
        [this] { PostStatusMessage(""); },
        // Not from inside the end handler that got here: quitting destroys this cycle.
        [this] { CallAfter([this] { m_view.RequestQuit(); }); }, [this] { CheckTestsEnded(); }});
    m_endWaiters = std::make_unique<TestEndWaiters>(
        TestEndWaiters::Needs{[this] { return TestProcessesRunning(); },
                              [this] {
                                  if (m_job && m_job->ProcessRunning()) m_job->End(TestEnd::Stopped);
                                  if (m_localRun->Running()) m_localRun->Stop(Settings().kill_grace);
                              },
                              [this](std::function<void()> call) { CallAfter(std::move(call)); }});
    m_threads = std::make_unique<WorkerThreads>(*this, *this, m_sleep);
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

// ---- threads ----------------------------------------------------------------------------

void BuildCycle::StartWorkerThreads() {
    if (m_threads->Started()) return;
    // Before the first poll, what a dead agent left.
    AgentLeftovers::Handle(
        {OrInConfigDir(m_options.groupRecordPath, "test-process-group"), m_journal, m_results->Sender(),
         m_relay, [this](const std::string& level, const std::string& text) { m_log.Both(level, text); },
         [this](const ResultRow& row) {
             m_relay.OnResultRow(row);
             JobFeed::LeftTest(row);
         }},
        Settings());
    m_threads->Start();
    m_results->Sender().Start();
}

void BuildCycle::StopWorkerThreads() {
    if (!m_threads->Started()) return;
    m_results->Sender().Stop();
    m_threads->Stop();
}

bool BuildCycle::WorkerThreadsRunning() const { return m_threads->Running(); }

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

void BuildCycle::NoteServerAnswer(bool answered, const std::string& error) {
    m_health.NextTest(answered, error);
}

void BuildCycle::ReportServerState() { m_health.Heartbeat(); }

// ---- user actions -----------------------------------------------------------------------

void BuildCycle::StartAgent() {
    m_state.Start();
    m_threads->Backoff().Reset();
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
    UnexpectedError::Record(what);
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
        PostLogLine("[ WARN]: Build #" + std::to_string(build.build_id) +
                    " with error, reset Agent to continue");
    PostStatusMessage(AgentStatus::Idle);
    if (begun) {
        AnnounceBuild(*begun);
    } else if (build.build_id > 0) {
        m_view.SetBuild(build.build_id);
        m_view.SetTest("");
    }
}

// ---- stopping -----------------------------------------------------------------------------

void BuildCycle::StopAgent() { m_stop->Apply(StopRequest::Stop, false); }

void BuildCycle::StopAfterCurrentTest(bool quitWhenDone) {
    m_stop->Apply(StopRequest::StopAfterTest, quitWhenDone);
}

void BuildCycle::HandleStopSignal() { m_stop->Apply(StopRequest::Signal, false); }

void BuildCycle::EndTest() {
    if (m_job)
        m_job->End(TestEnd::Stopped);
    else if (m_state.Snapshot().state == AgentState::Executing)
        m_endNextJob = true;  // handed out, its job not made yet
}

bool BuildCycle::TestProcessesRunning() const {
    return (m_job && m_job->ProcessRunning()) || m_localRun->Running();
}

void BuildCycle::EndRunningTests(std::function<void()> then) { m_endWaiters->EndThen(std::move(then)); }

void BuildCycle::CheckTestsEnded() { m_endWaiters->Check(); }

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
    OnLoop([this, id] { m_preparation->Prepare(id); });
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

// On the build thread, right after the server's answer.
void BuildCycle::TestHandedOut(const AgentSettings& settings, const BuildAssignment& build, int64_t specId,
                               const std::string& specFile) {
    std::string warning;
    JobSnapshot snapshot = m_starter->HandOut(settings, build, specId, specFile, warning);
    if (!warning.empty()) PostLogLine(MakeTaggedLogLine("WARN", warning));
    if (!m_state.BeginTest(snapshot.test)) {
        m_starter->Drop(snapshot);
        ReleaseTestSlot();
        return;
    }
    PostStatusMessage(_("Executing").utf8_string() + " ...");
    PrintTrace("[DEBUG] Test Exeuction Command: " + CutForLog(snapshot.test.command) + "\n");
    CallAfter([this, snapshot = std::move(snapshot)]() mutable {
        Guarded([&] { StartJob(std::move(snapshot)); });
    });
}

// ---- the running build test (the loop) ---------------------------------------------------------

void BuildCycle::StartJob(JobSnapshot snapshot) {
    // None when a reset meanwhile spoke for the test already.
    std::unique_ptr<TestJob> job =
        m_starter->Make(std::move(snapshot), m_state.Snapshot(), SlotToken([this] { OnSlotReleased(); }));
    if (!job) return;
    m_retired = std::move(m_job);
    m_job = std::move(job);
    if (m_endNextJob) {
        m_endNextJob = false;
        m_job->End(TestEnd::Stopped);
    }
    m_job->Start();
}

// The job let the test slot go: the cycle takes the next test, or the build that waited.
void BuildCycle::OnSlotReleased() {
    const bool started = Started();
    const std::optional<BuildAssignment> begun = m_state.FinishTest();
    // A stopped agent takes no next test: it says "Stopped", whichever stop got it there.
    PostStatusMessage(started ? _("Ready").utf8_string() : std::string());
    if (Settings().immediate_next_test) m_sleep.WakeBuildThread();
    if (begun) AnnounceBuild(*begun);
    m_stop->AfterTest();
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
