#include "core/cycle/BuildCycle.h"

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>

#include <chrono>
#include <cstdlib>

#include "core/log/ActivityLog.h"
#include "core/cycle/AgentStatus.h"
#include "core/config/AppPaths.h"
#include "core/cycle/BuildThread.h"
#include "core/run/ChildProcess.h"
#include "core/log/Console.h"
#include "core/log/LogText.h"
#include "core/log/Redaction.h"
#include "core/cycle/CycleEvents.h"
#include "core/cycle/IdleCheckThread.h"
#include "core/server/TransferAbort.h"
#include "core/server/TandrelIntegration.h"

namespace {

constexpr int kTestLimitTimerId = 1;
constexpr int kVerificationLimitTimerId = 2;

std::string Trim(const std::string& s) {
    const char* ws = " \t\n\v\f\r";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// "~" becomes the home folder; relative candidates are taken against it too, since the agent's own
// working folder moves with the pre-build commands.
std::string NormaliseCandidate(const std::string& candidate) {
    const char* home = std::getenv("HOME");
    wxString homeDir = wxString::FromUTF8(home ? home : "/");
    wxFileName name = wxFileName::DirName(wxString::FromUTF8(candidate));
    name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE, homeDir);
    std::string path = name.GetPath().utf8_string();
    return path.empty() ? std::string("/") : path;
}

}  // namespace

BuildCycle::BuildCycle(AgentView& view, const AgentSettings& settings) : BuildCycle(view, settings, Options{}) {}

BuildCycle::BuildCycle(AgentView& view, const AgentSettings& settings, Options options)
    : m_view(view),
      m_options(options),
      m_settings(settings),
      m_testLimitTimer(this, kTestLimitTimerId),
      m_verificationLimitTimer(this, kVerificationLimitTimerId) {
    Bind(wxEVT_TIMER, &BuildCycle::OnTestTimeLimit, this, kTestLimitTimerId);
    Bind(wxEVT_TIMER, &BuildCycle::OnVerificationTimeLimit, this, kVerificationLimitTimerId);
    SetRedactedValuesFrom(settings);
    Bind(EVT_STATUS_MESSAGE, &BuildCycle::OnStatusMessage, this);
    Bind(EVT_SERVER_ONLINE, &BuildCycle::OnServerOnline, this);
    Bind(EVT_START_TEST_EXECUTION, &BuildCycle::OnStartTestExecution, this);
    Bind(EVT_NEW_BUILD, &BuildCycle::OnNewBuild, this);
    Bind(EVT_LOG_LINE, &BuildCycle::OnLogLine, this);
    m_tempDirectory = settings.temp_directory;
    m_exceptionHandler = [this](const std::string& what) {
        wxLogMessage("[OnExceptionInMainLoop] Check %s", wxString::FromUTF8(GetCrashLogPath()));
        WriteCrashLog(what);
        ResetAgentAfterError();
    };
    m_idleThread = std::make_unique<IdleCheckThread>(*this);
    m_buildThread = std::make_unique<BuildThread>(*this);
    ResultSender::Options senderOptions;
    senderOptions.retryWaitMs = m_options.postRetryWaitMs;
    senderOptions.attemptDeadlineMs = m_options.postAttemptDeadlineMs;
    senderOptions.firstResendMs = m_options.firstResendMs;
    const std::string outbox = m_options.outboxDir.empty() ? GetConfigDir() + "/outbox" : m_options.outboxDir;
    m_sender = std::make_unique<ResultSender>(outbox, static_cast<DeliveryListener&>(*this), senderOptions);
}

BuildCycle::~BuildCycle() {
    StopWorkerThreads();
    // Nothing started for a build test or a local run outlives the agent.
    EndRunningTestsNow();
    m_sender->Stop();
    if (m_executionProcess) m_executionProcess->Abandon();
    if (m_verificationProcess) m_verificationProcess->Abandon();
    DeletePendingEvents();
}

// ---- configuration and shared state ------------------------------------------------------

AgentSettings BuildCycle::Settings() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings;
}

void BuildCycle::ApplySettings(const AgentSettings& settings) {
    SetRedactedValuesFrom(settings);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings = settings;
}

void BuildCycle::SetTempDirectory(const std::string& folder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tempDirectory = folder;
}

std::string BuildCycle::State() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

void BuildCycle::SetState(const std::string& state) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = state;
}

bool BuildCycle::Started() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_started;
}

BuildAssignment BuildCycle::CurrentBuild() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_build;
}

TestRun BuildCycle::CurrentTest() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_test;
}

// ---- threads ----------------------------------------------------------------------------

void BuildCycle::StartWorkerThreads() {
    if (m_threadsStarted) return;
    // Before the first poll: a test left by a killed agent would write its result into the
    // shared results folder, where the next test's completion would take it.
    EndOrphanedTestGroup();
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

// ---- user actions -----------------------------------------------------------------------

void BuildCycle::StartAgent() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_started = true;
    }
    // Started again while waiting for the test to finish: the stop is called off (a quit is not).
    if (!m_quitWhenStopped) m_stopAfterTest = false;
    m_idleThread->Backoff().Reset();
}

void BuildCycle::UpdateStatusText(const std::string& text) {
    if (!text.empty()) {
        std::string display = StatusDisplayText(text);
        m_view.SetStatusText(display.empty() ? text : display);
    } else if (Started()) {
        std::string display = StatusDisplayText(State());
        if (!display.empty()) m_view.SetStatusText(display);
    } else {
        m_view.SetStatusText(_("Stopped").utf8_string());
    }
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
    SetState(AgentStatus::Idle);
    // A result still being posted no longer holds the agent; its outcome is only logged.
    m_pending = PendingResult();
    if (m_newBuildDeferred) {
        m_newBuildDeferred = false;
        Post(EVT_NEW_BUILD, std::to_string(CurrentBuild().build_id));
    }
    BuildAssignment build = CurrentBuild();
    if (build.build_id > 0)
        PostLogLine("[ WARN]: Build #" + std::to_string(build.build_id) + " with error, reset Agent to continue");
    PostStatusMessage(AgentStatus::Idle);
    if (build.build_id > 0) {
        SetState(AgentStatus::Ready);
        m_view.SetBuild(build.build_id);
        m_view.SetTest("");
    }
}

// ---- worker-thread operations -----------------------------------------------------------

void BuildCycle::StartBuild(BuildAssignment build) {
    PrintOut("Start build: " + State() + "\n");
    int64_t id = build.build_id;
    CallAfter([this, id] { m_view.SetBuild(id); });

    std::string checkout;
    const std::string& candidates = build.agent_work_dir;
    size_t start = 0;
    while (start < candidates.size()) {
        size_t end = candidates.find(';', start);
        if (end == std::string::npos) end = candidates.size();
        std::string candidate = Trim(candidates.substr(start, end - start));
        start = end + 1;
        if (candidate.empty()) continue;
        std::string path = NormaliseCandidate(candidate);
        if (DirectoryExists(path)) {
            checkout = path;
            break;
        }
    }
    // A folder this machine lacks: say so everywhere and leave the build to the next poll.
    auto refuse = [&](const std::string& console, const std::string& what, const std::string& folder) {
        PrintOut(console);
        std::string warning = "[ WARN]: " + CutForLog(build.app_name) + "'s " + what + ": " + CutForLog(folder) +
                              " not exists on the agent machine";
        wxLogMessage("%s, ignore the build.", wxString::FromUTF8(warning));
        PostLogLine(warning);
    };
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
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_build = build;
    }
    std::string line = "[BUILD]: New build #" + std::to_string(id) + " for " + CutForLog(build.app_name);
    wxLogMessage("%s", wxString::FromUTF8(line));
    PostLogLine(line);
    SetState(AgentStatus::Prepare);
    PostStatusMessage(AgentStatus::Prepare);
    Post(EVT_NEW_BUILD, std::to_string(id));
}

void BuildCycle::CheckBuildCompleted() {
    BuildCheckResult answer = CheckNewBuild(Settings());
    std::string compact = answer.data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (compact != R"({"error":"None"})" && compact != R"({"error":"Idle"})") return;
    int64_t id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state = AgentStatus::Idle;
        id = m_build.build_id;
        m_build = BuildAssignment();
    }
    PostLogLine("[ INFO]: Build #" + std::to_string(id) + " is completed");
    PostStatusMessage(AgentStatus::Idle);
}

void BuildCycle::PrepareTestExecution(int64_t specId, const std::string& specFile) {
    SetState(AgentStatus::Executing);
    PostStatusMessage(_("Executing").utf8_string() + " ...");
    TestRun run;
    std::string resultsDir;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        run.build_id = m_build.build_id;
        run.script_path = m_build.ui_tests_dir + "/" + specFile;
        resultsDir = m_settings.test_results_dir;
    }
    run.spec_id = specId;
    run.spec_file = specFile;
    if (!DirectoryExists(resultsDir))
        wxFileName::Mkdir(wxString::FromUTF8(resultsDir), 0777, wxPATH_MKDIR_FULL);
    run.result_file = resultsDir + "/SPEC.result.xml";
    run.command = BuildTestCommand(run.script_path, run);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_test = run;
    }
    PrintOut("[DEBUG] Test Exeuction Command: " + CutForLog(run.command) + "\n");
    Post(EVT_START_TEST_EXECUTION, "Running test: " + specFile);
}

// ---- event handlers ---------------------------------------------------------------------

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

void BuildCycle::OnNewBuild(wxThreadEvent&) {
    Guarded([&] {
        // The previous test's result is still being posted: its clean-up and "ready" come first,
        // then this build's pre-build commands, as when posting held this thread.
        if (m_pending.id != 0) {
            m_newBuildDeferred = true;
            return;
        }
        NewBuildReady();
    });
}

void BuildCycle::NewBuildReady() {
    m_view.ClearStats();
    RunPreBuildCommandsForBuild();
    SetState(AgentStatus::Ready);
    m_view.SetStatusText(_("Ready").utf8_string());
    m_view.SetBuild(CurrentBuild().build_id);
}

void BuildCycle::OnStartTestExecution(wxThreadEvent&) {
    Guarded([&] { StartTestExecution(); });
}
