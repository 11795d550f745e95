#include "core/cycle/BuildCycle.h"

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/config/AppPaths.h"
#include "core/cycle/AgentStatus.h"
#include "core/cycle/BuildThread.h"
#include "core/cycle/CheckoutFolder.h"
#include "core/cycle/CycleEvents.h"
#include "core/cycle/IdleCheckThread.h"
#include "core/log/ActivityLog.h"
#include "core/log/Console.h"
#include "core/log/LogText.h"
#include "core/log/Redaction.h"
#include "core/results/LocalRunVerdict.h"
#include "core/results/SafeFiles.h"
#include "core/run/AdoptedProcesses.h"
#include "core/run/LocalRunner.h"
#include "core/run/PreBuildRunner.h"
#include "core/run/ProcessGroup.h"
#include "core/run/SpecPathGuard.h"
#include "core/run/TestRunner.h"
#include "core/server/TandrelIntegration.h"
#include "core/server/TransferAbort.h"
#include "core/status/AgentMetrics.h"
#include "core/status/StatusFeed.h"

namespace {

bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string LowerExtension(const std::string& path) {
    wxString trimmed = wxString::FromUTF8(path);
    trimmed.Trim(true).Trim(false);
    return wxFileName(trimmed).GetExt().Lower().utf8_string();
}

// A child's last line without a line end: completed, or (keepUnterminated false) left out.
OutputRange CompleteLines(OutputBuffer& text, bool keepUnterminated) {
    if (keepUnterminated) {
        if (!text.Empty() && text.At(text.Size() - 1) != '\n') text.Append(std::string_view("\n"));
        return text.All();
    }
    return text.Range(0, text.CompleteLinesEnd());
}

}  // namespace

BuildCycle::BuildCycle(AgentView& view, const AgentSettings& settings) : BuildCycle(view, settings, Options{}) {}

BuildCycle::BuildCycle(AgentView& view, const AgentSettings& settings, Options options)
    : m_view(view), m_options(options), m_settings(settings) {
    SetRedactedValuesFrom(settings);
    Bind(EVT_STATUS_MESSAGE, &BuildCycle::OnStatusMessage, this);
    Bind(EVT_SERVER_ONLINE, &BuildCycle::OnServerOnline, this);
    Bind(EVT_START_TEST_EXECUTION, &BuildCycle::OnStartTestExecution, this);
    Bind(EVT_NEW_BUILD, &BuildCycle::OnNewBuild, this);
    Bind(EVT_LOG_LINE, &BuildCycle::OnLogLine, this);
    m_exceptionHandler = [this](const std::string& what) {
        wxLogMessage("[OnExceptionInMainLoop] Check %s", wxString::FromUTF8(GetCrashLogPath()));
        WriteCrashLog(what);
        ResetAgentAfterError();
    };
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
    m_reporter->SetBeforeReading([this] {
        const int ended = EndAdoptedChildren(m_testRunner->StartTicks(), Settings().kill_grace * 1000);
        return ended == 0 ? std::string()
                          : "Ended " + std::to_string(ended) + " process(es) that the test left outside its group";
    });
    const std::string groupRecord = m_options.groupRecordPath.empty() ? GetConfigDir() + "/test-process-group"
                                                                      : m_options.groupRecordPath;
    m_testRunner = std::make_unique<TestRunner>(static_cast<RunListener&>(*this), groupRecord,
                                                [this](OutputBuffer& out, OutputBuffer& err) {
                                                    Guarded([&] { OnTestEnded(out, err); });
                                                    CheckTestsEnded();
                                                });
    m_localRunner = std::make_unique<LocalRunner>(
        static_cast<RunListener&>(*this), [this](bool current, int exitStatus, OutputBuffer& out, OutputBuffer& err) {
            Guarded([&] {
                wxLogMessage("[INFO] The test verification process termindates");
                if (current) m_view.EnableRunButton(true);
                // The verdict first: what the run's JUnit output says, else how it ended.
                m_view.AppendTestOutput(LocalRunVerdict(out.Text(), exitStatus) + "\n", "");
                m_view.AppendTestOutputRanges(OutputRange{}, CompleteLines(err, false));
                m_view.AppendTestOutputRanges(CompleteLines(out, false), OutputRange{});
            });
            CheckTestsEnded();
        });
    m_preBuild = std::make_unique<PreBuildRunner>(static_cast<RunListener&>(*this));
    m_idleThread = std::make_unique<IdleCheckThread>(*this);
    m_buildThread = std::make_unique<BuildThread>(*this);
}

BuildCycle::~BuildCycle() {
    StopWorkerThreads();
    // Nothing started for a build test or a local run outlives the agent.
    EndRunningTestsNow();
    m_sender->Stop();
    // The runners abandon what still runs: no child calls back into a cycle that is gone.
    m_preBuild.reset();
    m_localRunner.reset();
    m_testRunner.reset();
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

ExecutionEnv BuildCycle::BuildEnvironmentFor(const std::string& appName, const BuildAssignment& build) const {
    const AgentSettings settings = Settings();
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
    m_testRunner->EndOrphanedGroup(Settings().kill_grace);
    ResetTransferAbort();
    wxLogNull quiet;  // priorities mean nothing here and the toolkit warns about them
    m_idleThread->SetPriority(25);
    m_idleThread->Run();
    m_buildThread->SetPriority(85);
    m_buildThread->Run();
    m_sender->Start();
    m_threadsStarted = true;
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

// ---- posting ----------------------------------------------------------------------------

void BuildCycle::Post(const wxEventType& type, const std::string& payload) {
    auto* event = new wxThreadEvent(type);
    event->SetString(wxString::FromUTF8(payload));
    wxQueueEvent(this, event);
}

void BuildCycle::PostStatusMessage(const std::string& text) { Post(EVT_STATUS_MESSAGE, text); }
void BuildCycle::PostServerOnline(const std::string& text) { Post(EVT_SERVER_ONLINE, text); }
void BuildCycle::PostLogLine(const std::string& taggedLine) { Post(EVT_LOG_LINE, taggedLine); }

int BuildCycle::LongestHeartbeatPauseMs() const {
    return BuildThread::Interval(Settings().build_check_interval) * 11 / 10;
}

void BuildCycle::NoteServerAnswer(bool answered, const std::string& error) {
    const bool was = m_serverReachable.exchange(answered);
    m_serverChecked = true;
    StatusFeed::Global().ServerAnswer(answered, error.empty() ? "no answer" : error);  // status feed
    if (answered) {
        if (!was && !m_lastServerError.empty()) PostLogLine("[ INFO]: The build server answers again");
        m_lastServerError.clear();
    } else if (error != m_lastServerError) {
        m_lastServerError = error;
        PostLogLine("[ WARN]: Build check failed: " + CutForLog(error.empty() ? "no answer" : error));
    }
    PostServerOnline(answered ? "true" : "false");
}

void BuildCycle::LogBoth(const std::string& level, const std::string& text) {
    wxLogMessage("[%s] %s", wxString::FromUTF8(level), wxString::FromUTF8(text));
    PrintOut("|" + level + "|" + text + "\n");
    m_view.AppendLog(level, text);
}

// ---- user actions -----------------------------------------------------------------------

void BuildCycle::StartAgent() {
    m_state.SetStarted(true);
    // Started again while waiting for the test to finish: the stop is called off (a quit is not).
    if (!m_quitWhenStopped) m_stopAfterTest = false;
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

void BuildCycle::ResetAgentAfterError() {
    // A result still being posted no longer holds the agent; its outcome is only logged. A test
    // that was handed out and has no result on its way yet is not left for the server to wait on.
    const TestRun lost = m_state.Snapshot().test;
    m_reporter->Forget();
    m_reporter->ReportLostTest(lost, "the agent hit an unexpected error while handling the test", Settings());
    m_testRunner->ClearEnd();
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

void BuildCycle::StopAfterCurrentTest(bool quitWhenDone) {
    if (quitWhenDone) m_quitWhenStopped = true;
    ApplyStop(StopRequest::StopAfterTest);
}

void BuildCycle::HandleStopSignal() { ApplyStop(StopRequest::Signal); }

void BuildCycle::ApplyStop(StopRequest request) {
    const CycleSnapshot snap = m_state.Snapshot();
    StopSituation situation;
    situation.testInProgress = snap.state == AgentState::Executing;
    situation.alreadyStopping = m_stopAfterTest;
    situation.quitRequested = m_quitWhenStopped;
    situation.signalsSoFar = m_stopSignals;
    situation.testProcessRunning = m_testRunner->Running();
    const StopDecision decision = DecideStop(request, situation);
    if (request == StopRequest::Signal) ++m_stopSignals;

    m_state.SetStarted(false);  // no further next-test request, no polling
    if (decision.quitWhenSettled) m_quitWhenStopped = true;
    if (decision.announce) LogBoth("INFO", "Stopping after the current test");
    if (decision.endTestNow) {
        LogBoth("WARN", request == StopRequest::Signal ? "Second stop signal: ending the running test now"
                                                       : "Stopping the running test " + snap.test.spec_file);
        m_testRunner->End(TestEnd::Stopped, Settings().kill_grace);
    }
    // A command the build waits for is ended as well; the build goes on from where it stands.
    if (decision.endTestNow || (request != StopRequest::StopAfterTest && m_preBuild->Busy())) m_preBuild->Cancel();
    if (decision.waitForTest) {
        m_stopAfterTest = true;
        m_view.SetStatusText(_("Stopping after the current test").utf8_string());
        m_view.CheckOnline();
    }
    if (decision.settleNow) {
        if (decision.quitWhenSettled && situation.testInProgress) {
            // Quitting with a result still being handled: the transfer in flight is ended and
            // the result kept in the outbox for the next start.
            LogBoth("WARN", "Stop signal: quitting now; a result being sent stays in the outbox");
            m_testRunner->End(TestEnd::Stopped, Settings().kill_grace);
        }
        m_stopAfterTest = true;
        AfterTestFinished();
    }
}

// After a build test was completed, or at once when none runs.
void BuildCycle::AfterTestFinished() {
    if (m_stopAfterTest) {
        m_stopAfterTest = false;
        // Queued behind the "Ready" that the test's completion posted.
        PostStatusMessage("");
        if (m_quitWhenStopped) {
            m_quitWhenStopped = false;
            // Not from inside the end handler that got here: quitting destroys this cycle.
            CallAfter([this] { m_view.RequestQuit(); });
        }
    }
    CheckTestsEnded();
}

bool BuildCycle::TestProcessesRunning() const { return m_testRunner->Running() || m_localRunner->Running(); }

void BuildCycle::EndRunningTests(std::function<void()> then) {
    if (!TestProcessesRunning()) {
        if (then) then();
        return;
    }
    if (then) m_afterTestsEnded.push_back(std::move(then));
    const int grace = Settings().kill_grace;
    if (m_testRunner->Running()) m_testRunner->End(TestEnd::Stopped, grace);
    if (m_localRunner->Running()) m_localRunner->Stop(grace);
}

void BuildCycle::CheckTestsEnded() {
    if (m_afterTestsEnded.empty() || TestProcessesRunning()) return;
    auto callbacks = std::move(m_afterTestsEnded);
    m_afterTestsEnded.clear();
    for (auto& callback : callbacks) CallAfter(callback);
}

void BuildCycle::EndRunningTestsNow() {
    const int grace = Settings().kill_grace;
    m_preBuild->Cancel();
    m_testRunner->EndNow(grace);
    m_localRunner->EndNow(grace);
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
    CallAfter([this, id] { m_view.SetBuild(id); });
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
    Post(EVT_NEW_BUILD, std::to_string(build.build_id));
}

void BuildCycle::OnNewBuild(wxThreadEvent& event) {
    Guarded([&] {
        long long id = 0;
        if (!event.GetString().ToLongLong(&id)) return;
        PrepareBuild(id);
    });
}

void BuildCycle::PrepareBuild(int64_t buildId) {
    const CycleSnapshot snap = m_state.Snapshot();
    // Only the build being prepared: an event of a build that a newer one replaced is stale.
    if (snap.state != AgentState::Prepare || snap.build.build_id != buildId) return;
    m_view.ClearStats();
    m_view.SetBuild(buildId);
    ExecutionEnv env = BuildEnvironmentFor("", snap.build);
    m_preBuild->RunForBuild(Settings(), snap.build, std::move(env), [this, buildId] {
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

void BuildCycle::CheckBuildCompleted(int64_t buildId) {
    BuildCheckResult answer = CheckNewBuild(Settings());
    std::string compact = answer.data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (compact != R"({"error":"None"})" && compact != R"({"error":"Idle"})") {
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

void BuildCycle::PrepareTestExecution(const BuildAssignment& build, int64_t specId, const std::string& specFile) {
    TestRun run;
    run.build_id = build.build_id;
    run.script_path = build.ui_tests_dir + "/" + specFile;
    run.spec_id = specId;
    run.spec_file = specFile;
    const std::string resultsDir = Settings().test_results_dir;
    if (!DirectoryExists(resultsDir)) wxFileName::Mkdir(wxString::FromUTF8(resultsDir), 0777, wxPATH_MKDIR_FULL);
    run.result_file = resultsDir + "/SPEC.result.xml";
    run.command = BuildTestCommand(run.script_path, run);
    if (!m_state.BeginTest(run)) {
        ReleaseTestSlot();
        return;
    }
    PostStatusMessage(_("Executing").utf8_string() + " ...");
    PrintOut("[DEBUG] Test Exeuction Command: " + CutForLog(run.command) + "\n");
    Post(EVT_START_TEST_EXECUTION, "Running test: " + specFile);
}

// ---- build tests (the loop) --------------------------------------------------------------------

void BuildCycle::OnStartTestExecution(wxThreadEvent&) {
    Guarded([&] { StartTestExecution(); });
}

void BuildCycle::StartTestExecution() {
    const CycleSnapshot snap = m_state.Snapshot();
    if (snap.state != AgentState::Executing || snap.test.build_id <= 0) return;
    // A fresh environment for the application of the test about to run: what an earlier test, a
    // local run or another build had may hold another application's variables (and tokens).
    ExecutionEnv env = BuildEnvironmentFor(snap.build.app_name, snap.build);
    const TestRun test = snap.test;
    m_preBuild->RunBeforeTest(Settings(), snap.build, std::move(env), [this, test] {
        Guarded([&] { LaunchTest(test); });
    });
}

void BuildCycle::LaunchTest(const TestRun& test) {
    const CycleSnapshot snap = m_state.Snapshot();
    if (snap.state != AgentState::Executing || snap.test.spec_id != test.spec_id ||
        snap.test.build_id != test.build_id)
        return;
    m_view.AppendLog("INFO", "Execute test: " + CutForLog(test.spec_file));
    m_view.SetTest(test.spec_file);
    m_testBeganMs = AgentMetrics::SteadyNowMs();
    StatusFeed::Global().TestStarted(test.spec_id, test.spec_file, snap.build.test_syntax_framework, std::chrono::system_clock::now(), Settings().test_timeout);  // status feed
    m_testRunner->BeginTest(test.spec_file);
    if (m_testRunner->EndReason() != TestEnd::Normal) {
        // Stopped between the hand-out and now: the server still hears about the test.
        CompleteWithoutProcess(test, m_testRunner->EndReasonText());
        return;
    }
    if (test.command.size() <= 5) {
        CompleteWithoutProcess(test, test.command.empty()
                                         ? "test execution of this file extension not supported yet: |" +
                                               LowerExtension(test.script_path) + "|"
                                         : "test command too short: " + test.command);
        return;
    }
    const BuildAssignment& build = snap.build;
    const std::string refusal = RefuseSpec(test, build.agent_work_dir);
    if (!refusal.empty()) {
        CompleteWithoutProcess(test, refusal);
        return;
    }
    const AgentSettings settings = Settings();
    m_reporter->PrepareFolder(test, settings.test_results_dir);

    wxLogMessage("[INFO] run test for App '%s': %s", wxString::FromUTF8(build.app_name),
                 wxString::FromUTF8(CutForLog(test.command)));
    ExecutionEnv env = BuildEnvironmentFor(build.app_name, build);
    if (EndsWith(test.script_path, ".feature")) {
        env.cwd = ParentOfScriptDir(test.script_path);
    } else if (build.test_syntax_framework == "playwrighttest" || EndsWith(test.script_path, ".ts")) {
        env.cwd = ParentOfScriptDir(test.script_path);
        env.vars["PLAYWRIGHT_JUNIT_OUTPUT_NAME"] = test.result_file;
    } else {
        env.cwd = build.agent_work_dir;
    }
    std::string error;
    if (!m_testRunner->Start(test.command, env, settings.test_timeout, settings.kill_grace, error))
        CompleteWithoutProcess(test, error);
}

// Without a process no completion would follow and the build would stall: tell the user and
// the server, and move on to the next test.
void BuildCycle::CompleteWithoutProcess(const TestRun& test, const std::string& reason) {
    m_reporter->ReportWithoutProcess(test, reason, Settings(), [this] { Guarded([&] { FinishTest(); }); });
}

void BuildCycle::OnTestEnded(OutputBuffer& outputBuffer, OutputBuffer& errorBuffer) {
    const OutputRange output = CompleteLines(outputBuffer, true);
    const OutputRange errors = CompleteLines(errorBuffer, true);
    m_view.AppendTestOutputRanges(output, errors);
    if (StatusFeed::Global().Enabled()) StatusFeed::Global().OutputLines(outputBuffer.Text(StatusFeed::Global().OutputRestFrom(outputBuffer.Size()), outputBuffer.Size()));  // status feed
    if (StatusFeed::Global().Enabled()) StatusFeed::Global().OutputLines(errorBuffer.Text(errorBuffer.Size() - std::min(errorBuffer.Size(), StatusFeed::kOutputWindow), errorBuffer.Size()));  // status feed

    const CycleSnapshot snap = m_state.Snapshot();
    const TestRun& test = snap.test;
    if (snap.state != AgentState::Executing || test.build_id <= 0) return;
    const AgentSettings settings = Settings();
    if (test.command.find("cucumber") != std::string::npos && KindOf(test.result_file) == EntryKind::Missing) {
        // Only a file the test made is moved: never the user's, never a link.
        const std::string from = m_reporter->FirstTestMadeXml(settings.test_results_dir);
        if (!from.empty()) {
            PrintOut("[DEBUG} cucumber xml file: " + CutForLog(from) + "\n");
            std::rename(from.c_str(), test.result_file.c_str());
        }
    }
    m_reporter->Report(test, m_testRunner->EndInfo(), settings, output, errors,
                       [this] { Guarded([&] { FinishTest(); }); });
}

void BuildCycle::FinishTest() {
    const bool started = Started();
    // A stopped agent takes no next test: it says "Stopped", whichever stop got it there.
    m_view.AppendLog("INFO", started ? "Get ready for next test" : "Test handled; the agent stays stopped");
    m_view.SetTest("");
    m_testRunner->ClearEnd();
    const std::optional<BuildAssignment> begun = m_state.FinishTest();
    PostStatusMessage(started ? _("Ready").utf8_string() : std::string());
    if (Settings().immediate_next_test) WakeBuildThread();
    if (begun) AnnounceBuild(*begun);
    AfterTestFinished();
}

// ---- local runs ---------------------------------------------------------------------------

void BuildCycle::VerifyTest(const std::string& appName, const std::string& testFile) {
    TestRun local;
    std::string command = BuildTestCommand(testFile, local);
    if (command.empty()) {
        m_view.AppendTestOutput("Unsupported test format: " + testFile, "");
        return;
    }
    ExecutionEnv env = BuildEnvironmentFor(appName, CurrentBuild());
    env.cwd = ParentOfScriptDir(testFile);
    wxLogMessage("[DEBUG] Execute Command: %s", wxString::FromUTF8(command));
    m_view.AppendTestOutput(command + "\n\n", "");
    m_view.EnableRunButton(false);
    const AgentSettings settings = Settings();
    if (!m_localRunner->Start(command, env, settings.test_timeout, settings.kill_grace)) {
        PrintErr("Process launch error0\n");
        m_view.EnableRunButton(true);
    }
}

void BuildCycle::StopLocalRun() { m_localRunner->Stop(Settings().kill_grace); }

bool BuildCycle::LocalRunRunning() const { return m_localRunner->Running(); }

// ---- event handlers -----------------------------------------------------------------------

void BuildCycle::OnStatusMessage(wxThreadEvent& event) {
    Guarded([&] {
        std::string text = event.GetString().utf8_string();
        UpdateStatusText(text);
        if (text.find("Couldn't connect to server") != std::string::npos)
            m_view.SetServerLabelColour(ServerLabelColour::DarkRed);
        else if (text == "idle")
            m_view.SetServerLabelColour(ServerLabelColour::Default);
        else if (text.find("Not Allowed") != std::string::npos)
            m_view.SetServerLabelColour(ServerLabelColour::Green);
        else if (text.find("check again in") != std::string::npos)
            m_view.SetServerLabelColour(ServerLabelColour::DarkRed);
        else if (text.find("New Build") != std::string::npos)
            m_view.SetServerLabelColour(ServerLabelColour::Green);
        m_view.RefreshDashboard();
    });
}

void BuildCycle::OnServerOnline(wxThreadEvent& event) {
    Guarded([&] { m_view.SetOnline(Started() && event.GetString() == "true"); });
}

void BuildCycle::OnLogLine(wxThreadEvent& event) {
    Guarded([&] {
        auto [level, text] = SplitTaggedLogLine(event.GetString().utf8_string());
        PrintOut("|" + level + "|" + text + "\n");
        m_view.AppendLog(level, text);
    });
}

// ---- from the runners and the reporter (the loop) -------------------------------------------

void BuildCycle::OnRunOutput(const void* source, const OutputRange& lines) {
    Guarded([&] { m_view.ShowLiveTestOutput(source, lines); });
    if (StatusFeed::Global().Enabled() && m_testRunner->Running()) StatusFeed::Global().OutputLines(lines.Text());  // status feed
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

// Every build test ends in exactly one row: the place to count it for the status endpoint, the
// same whichever view shows it.
void BuildCycle::OnStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                            bool passed, const std::string& duration) {
    CountTestOutcome(passed ? TestOutcome::Pass : TestOutcome::Fail);
    m_view.AddStatsRow(when, specFile, tests, failed, passed, duration);
}

void BuildCycle::OnEndedStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                                 const std::string& duration, const std::string& reason) {
    // The reporter words the reason with the same catalog on this thread.
    CountTestOutcome(reason == _("Time limit").utf8_string()   ? TestOutcome::TimeLimit
                     : reason == _("Load error").utf8_string() ? TestOutcome::LoadError
                                                               : TestOutcome::Stopped);
    m_view.AddEndedStatsRow(when, specFile, tests, failed, duration, reason);
}

void BuildCycle::CountTestOutcome(TestOutcome outcome) {
    const std::int64_t ms = m_testBeganMs > 0 ? AgentMetrics::SteadyNowMs() - m_testBeganMs : -1;
    m_testBeganMs = 0;
    AgentMetrics::Global().CountTest(outcome, ms >= 0 ? ms / 1000.0 : -1.0);
    StatusFeed::Global().TestResult(m_state.Snapshot().test.spec_id, m_state.Snapshot().test.spec_file, TestOutcomeLabel(outcome));  // status feed
}

// ---- from the sender thread ------------------------------------------------------------------

void BuildCycle::OnDeliveryLog(const std::string& level, const std::string& text) {
    CallAfter([this, level, text] { m_view.AppendLog(level, text); });
}

void BuildCycle::OnResultHandled(uint64_t id, DeliveryOutcome outcome) {
    CallAfter([this, id, outcome] {
        StatusFeed::Global().Delivery(m_state.Snapshot().test.spec_id, outcome == DeliveryOutcome::Accepted ? "delivered" : outcome == DeliveryOutcome::Kept ? "kept" : outcome == DeliveryOutcome::Declined ? "declined" : "lost");  // status feed
        Guarded([&] { m_reporter->OnResultOutcome(id, outcome); });
    });
}

void BuildCycle::OnOutboxCount(int count) {
    AgentMetrics::Global().SetOutboxPending(count);
    CallAfter([this, count] { m_view.SetOutboxCount(count); });
}
