#include "core/headless/HeadlessApp.h"

#include <signal.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/intl.h>
#include <wx/log.h>

#include <exception>
#include <memory>
#include <string>

#include "core/app/CommandLine.h"
#include "core/config/AgentConfig.h"
#include "core/config/AppPaths.h"
#include "core/config/Translations.h"
#include "core/config/PidFile.h"
#include "core/cycle/BuildCycle.h"
#include "core/cycle/view/StatusPublisher.h"
#include "core/headless/ConsoleView.h"
#include "core/log/ActivityLog.h"
#include "core/settings/SettingsForm.h"
#include "core/log/Console.h"
#include "core/run/process/StopSignals.h"
#include "core/run/VirtualDisplay.h"

namespace {

constexpr int kCannotStart = 1;

// wx ends a refused start with -1; the service reports it as 1. Main thread only.
bool g_startRefused = false;
// The command line, read before wx starts. Main thread only.
CommandLine g_commandLine;

class HeadlessApp : public wxAppConsole {
  public:
    HeadlessApp() { SetAppName("tandrel-agent"); }

    bool OnInit() override;
    int OnExit() override;
    bool OnExceptionInMainLoop() override;
    void OnUnhandledException() override;

    // SIGTERM, SIGINT and SIGHUP arrive here, on the main loop.
    void OnStopSignal(int signal);

  private:
    void SetUpTranslations();
    bool LoadConfiguration();
    bool StartStatusEndpoint();
    void StartVirtualDisplay();
    void Quit();

    std::unique_ptr<wxLocale> m_locale;
    std::unique_ptr<AgentConfig> m_config;
    std::unique_ptr<ConsoleView> m_view;
    // Outlives the cycle, which asks it for the tests' display.
    std::unique_ptr<VirtualDisplay> m_display;
    std::unique_ptr<BuildCycle> m_cycle;
    StatusPublisher m_status;
    std::unique_ptr<StopSignalWatcher> m_stopWatcher;
    bool m_activityLogOpen = false;
    bool m_ownsPidFile = false;
    bool m_quitting = false;
    int m_stopSignals = 0;
};


bool HeadlessApp::OnInit() {
    // No wxAppConsole::OnInit: the command line was read before this application existed, and
    // wx's own parser would refuse the agent's options.
    g_startRefused = true;
    delete wxLog::SetActiveTarget(new wxLogStderr);
    SetUpTranslations();

    const PidFileLock pidLock = AcquirePidFile();
    if (pidLock.status != PidFileLock::Status::Acquired) {
        PrintErr("tandrel-agent: " + PidFileRefusal(pidLock, GetPidFilePath()) + "\n");
        return false;
    }
    m_ownsPidFile = true;
    // A refused start leaves nothing behind: OnExit does not run after OnInit said no.
    if (!LoadConfiguration() || !StartStatusEndpoint()) {
        ReleasePidFile();
        m_ownsPidFile = false;
        return false;
    }

    OpenActivityLog(GetLogFilePath(), GetCrashLogPath(), int64_t{m_config->log_max_mb} * 1024 * 1024);
    m_activityLogOpen = true;
    wxLogMessage("Load Configuration OK, %s", wxString::FromUTF8(GetConfigFilePath()));
    // Nobody is at a Settings page to be told: say it at start, or every test becomes a load error.
    if (const std::string why = ResultsFolderProblem(m_config->test_results_dir); !why.empty()) {
        PrintErr("tandrel-agent: " + why + "\n");
        wxLogError("%s", wxString::FromUTF8(why));
    }

    m_view = std::make_unique<ConsoleView>(
        [this] { return m_cycle ? m_cycle->LongestHeartbeatPauseMs() : 5500; }, [this] { Quit(); },
        [this]() -> std::int64_t { return m_cycle ? m_cycle->CurrentTest().spec_id : 0; });
    StartVirtualDisplay();
    BuildCycle::Options options;
    if (m_display) options.testDisplay = [this] { return m_display->Display(); };
    m_cycle = std::make_unique<BuildCycle>(*m_view, m_config->Settings(), options);

    // The window's watcher: SIGTERM, SIGINT and SIGHUP stop the agent the same way; a command the
    // build waits for runs off the loop, so a signal is acted on at once.
    m_stopWatcher = std::make_unique<StopSignalWatcher>([this](int signal) { OnStopSignal(signal); });

    // Without a window nobody could press Start: a headless agent polls from the first moment.
    m_cycle->StartAgent();
    m_view->AppendLog("INFO", "STARTED");
    m_cycle->UpdateStatusText("");
    wxLogMessage("Tandrel Agent launched!");
    m_cycle->StartWorkerThreads();
    m_status.Follow(*m_cycle);
    g_startRefused = false;
    return true;
}

// Before the pid file matters to anyone else: a refused address ends the start, since an
// operator who asked for the endpoint would otherwise watch a target that never answers.
bool HeadlessApp::StartStatusEndpoint() {
    const std::string address =
        !g_commandLine.statusAddress.empty() ? g_commandLine.statusAddress : m_config->status_address;
    if (address.empty()) return true;
    m_status.SetToken(!g_commandLine.statusToken.empty() ? g_commandLine.statusToken : m_config->status_token);
    m_status.SetDisplaySource([this] { return m_display ? m_display->Display() : std::string(); });
    std::string error;
    if (!m_status.Start(address, error)) {
        PrintErr("tandrel-agent: status endpoint: " + error + "\n");
        return false;
    }
    PrintEvent("INFO", "status_endpoint", "status endpoint: " + m_status.Url() + "/healthz and /metrics; status page " + m_status.Url() + "/");
    if (const std::string warning = StatusAddressExposureWarning(address); !warning.empty())
        PrintEvent("WARN", "status_endpoint", warning);
    return true;
}

// A failed start is one line and the agent goes on: tests that need no display still run.
void HeadlessApp::StartVirtualDisplay() {
    if (!g_commandLine.virtualDisplay && !m_config->virtual_display) return;
    m_display = std::make_unique<VirtualDisplay>([](const std::string& level, const std::string& text) {
        wxLogMessage("[%s] %s", wxString::FromUTF8(level), wxString::FromUTF8(text));
        PrintEvent(level, "virtual_display", text);
    });
    m_display->Start();
}

void HeadlessApp::SetUpTranslations() { m_locale = LoadUiTranslations(); }

// A window can start on defaults and let the user fix them on the Settings page; a service
// cannot, so a configuration it cannot use ends the start with one line saying what to fix.
bool HeadlessApp::LoadConfiguration() {
    const std::string path = GetConfigFilePath();
    PrintOut("Load config from " + path + "\n");
    m_config = std::make_unique<AgentConfig>();
    std::string problem;
    try {
        if (!m_config->Load()) problem = m_config->LoadError();
    } catch (const std::exception& e) {
        problem = e.what();
    }
    if (problem.empty()) return true;
    PrintErr("tandrel-agent: unusable configuration " + path + ": " + problem + "\n");
    return false;
}

void HeadlessApp::OnStopSignal(int signal) {
    const char* name = signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM";
    // Words for what will happen: with no build test under way the agent simply quits.
    const bool testRunning = m_cycle && m_cycle->Snapshot().state == AgentState::Executing;
    ++m_stopSignals;
    std::string what;
    if (!testRunning)
        what = "no test is running; quitting";
    else if (m_stopSignals == 1)
        what = "stopping after the current test (a second signal ends it now)";
    else
        what = "ending the running test now";
    PrintEvent("INFO", "signal", std::string("received ") + name + ": " + what);
    if (m_view) m_view->NoteStopSignal(testRunning);
    wxLogMessage("[INFO] stop signal %d received", signal);
    // The first signal lets the running test finish and report; a second ends it at once.
    if (m_cycle) m_cycle->HandleStopSignal();
}

void HeadlessApp::Quit() {
    if (m_quitting) return;
    m_quitting = true;
    wxLogMessage("QuitAgent ...");
    PrintOut("\nExit the program\n");
    m_cycle->StopWorkerThreads();
    ExitMainLoop();
}

int HeadlessApp::OnExit() {
    m_status.Stop();
    m_cycle.reset();
    m_display.reset();
    m_view.reset();
    m_config.reset();
    if (m_activityLogOpen) CloseActivityLog();
    if (m_ownsPidFile) ReleasePidFile();
    return wxAppConsole::OnExit();
}

bool HeadlessApp::OnExceptionInMainLoop() {
    try {
        throw;
    } catch (const std::exception& e) {
        if (m_cycle)
            m_cycle->HandleUnexpectedError(e.what());
        else
            WriteCrashLog(e.what());
        return true;
    } catch (...) {
        return wxAppConsole::OnExceptionInMainLoop();
    }
}

void HeadlessApp::OnUnhandledException() {
    try {
        throw;
    } catch (const std::exception& e) {
        WriteCrashLogAt(GetCrashLogPath(), e.what());
        wxLogMessage("[OnUnhandledException] %s", wxString::FromUTF8(e.what()));
    } catch (...) {
        std::terminate();
    }
}

}  // namespace

int RunHeadlessAgent(int argc, char** argv) {
    g_commandLine = ParseCommandLine(argc, argv);
    SetConsoleFormat(g_commandLine.jsonLog ? ConsoleFormat::Json : ConsoleFormat::Text, g_commandLine.verbose);
    wxApp::SetInitializerFunction([]() -> wxAppConsole* { return new HeadlessApp; });
    const int status = wxEntry(argc, argv);
    return g_startRefused ? kCannotStart : status;
}
