#include "core/headless/HeadlessApp.h"

#include <signal.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/intl.h>
#include <wx/log.h>

#include <exception>
#include <memory>
#include <string>

#include "core/config/AgentConfig.h"
#include "core/config/AppPaths.h"
#include "core/config/Translations.h"
#include "core/config/PidFile.h"
#include "core/cycle/BuildCycle.h"
#include "core/headless/ConsoleView.h"
#include "core/log/ActivityLog.h"
#include "core/log/Console.h"

namespace {

constexpr int kCannotStart = 1;

// wx ends a refused start with -1; the service reports it as 1. Main thread only.
bool g_startRefused = false;

class HeadlessApp : public wxAppConsole {
  public:
    HeadlessApp() { SetAppName("tandrel-agent"); }

    bool OnInit() override;
    int OnExit() override;
    bool OnExceptionInMainLoop() override;
    void OnUnhandledException() override;

    // SIGTERM and SIGINT arrive here, on the main loop (wx turns the signal into a loop wake-up).
    void OnStopSignal(int signal);

  private:
    void SetUpTranslations();
    bool LoadConfiguration();
    void Quit();

    std::unique_ptr<wxLocale> m_locale;
    std::unique_ptr<AgentConfig> m_config;
    std::unique_ptr<ConsoleView> m_view;
    std::unique_ptr<BuildCycle> m_cycle;
    bool m_activityLogOpen = false;
    bool m_ownsPidFile = false;
    bool m_quitting = false;
};

void StopSignalHandler(int signal) {
    if (auto* app = dynamic_cast<HeadlessApp*>(wxAppConsole::GetInstance())) app->OnStopSignal(signal);
}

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
    if (!LoadConfiguration()) return false;

    OpenActivityLog();
    m_activityLogOpen = true;
    wxLogMessage("Load Configuration OK, %s", wxString::FromUTF8(GetConfigFilePath()));

    m_view = std::make_unique<ConsoleView>(
        [this] { return m_cycle ? m_cycle->Settings().build_check_interval : 5; }, [this] { Quit(); });
    m_cycle = std::make_unique<BuildCycle>(*m_view, m_config->Settings());
    const char* temp = std::getenv("TEMP");
    m_cycle->SetTempDirectory(!m_config->temp_directory.empty() ? m_config->temp_directory
                                                                : (temp && *temp ? temp : "/tmp"));

    SetSignalHandler(SIGTERM, StopSignalHandler);
    SetSignalHandler(SIGINT, StopSignalHandler);

    // Without a window nobody could press Start: a headless agent polls from the first moment.
    m_cycle->StartAgent();
    m_view->AppendLog("INFO", "STARTED");
    m_cycle->UpdateStatusText("");
    wxLogMessage("Tandrel Agent launched!");
    m_cycle->StartWorkerThreads();
    g_startRefused = false;
    return true;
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
        if (!m_config->Load()) problem = "cannot read it as XML (" + m_config->LoadError() + ")";
    } catch (const std::exception& e) {
        problem = e.what();
    }
    if (problem.empty()) return true;
    PrintErr("tandrel-agent: unusable configuration " + path + ": " + problem + "\n");
    return false;
}

void HeadlessApp::OnStopSignal(int signal) {
    PrintOut(ConsoleView::Stamped(std::string("received ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                                  ": stopping"));
    wxLogMessage("[INFO] stop signal %d received", signal);
    // The first signal lets the running test finish and report; a second ends it at once.
    m_cycle->HandleStopSignal();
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
    m_cycle.reset();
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
        wxLogMessage("[OnExceptionInMainLoop] Check %s", wxString::FromUTF8(GetCrashLogPath()));
        WriteCrashLog(e.what());
        PrintErr(ConsoleView::Stamped(std::string("Unexpected Error: ") + e.what()));
        if (m_cycle) m_cycle->ResetAgentAfterError();
        return true;
    } catch (...) {
        return wxAppConsole::OnExceptionInMainLoop();
    }
}

void HeadlessApp::OnUnhandledException() {
    try {
        throw;
    } catch (const std::exception& e) {
        WriteCrashLog(e.what());
        wxLogMessage("[OnUnhandledException] %s", wxString::FromUTF8(e.what()));
    } catch (...) {
        std::terminate();
    }
}

}  // namespace

int RunHeadlessAgent(int argc, char** argv) {
    wxApp::SetInitializerFunction([]() -> wxAppConsole* { return new HeadlessApp; });
    const int status = wxEntry(argc, argv);
    return g_startRefused ? kCannotStart : status;
}
