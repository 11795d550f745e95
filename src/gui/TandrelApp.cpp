#include "gui/TandrelApp.h"

#include "core/cycle/BuildCycle.h"

#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/xrc/xmlres.h>

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "core/app/CommandLine.h"
#include "core/config/AgentConfig.h"
#include "core/log/ActivityLog.h"
#include "core/config/AppPaths.h"
#include "core/log/Console.h"
#include "core/config/Translations.h"
#include "core/config/PidFile.h"
#include "core/config/TextFiles.h"
#include "core/run/process/StopSignals.h"
#include "core/run/VirtualDisplay.h"
#include "gui/LeanToolkit.h"
#include "gui/MainFrame.h"
#include "gui/widgets/RepaintWhileWaiting.h"

wxBEGIN_EVENT_TABLE(TandrelApp, wxApp)
    EVT_QUERY_END_SESSION(TandrelApp::OnQueryEndSession)
    EVT_END_SESSION(TandrelApp::OnEndSession)
wxEND_EVENT_TABLE()

TandrelApp::TandrelApp() { SetAppName("tandrel-agent"); }

TandrelApp::~TandrelApp() { m_frame = nullptr; }

// The window keeps the desktop's display; only the tests get the virtual one. A failed start is
// a line on the Log page, and tests that need no display still run.
void TandrelApp::StartVirtualDisplay() {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(argv[i].utf8_string());
    if (!ParseCommandLine(args).virtualDisplay && !m_frame->Config().virtual_display) return;
    m_display->Start();
}

// As in the headless program: a refused address ends the start, since an operator who asked for
// the endpoint would otherwise watch a target that never answers.
bool TandrelApp::StartStatusEndpoint() {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(argv[i].utf8_string());
    const std::string fromCommandLine = ParseCommandLine(args).statusAddress;
    const std::string address = !fromCommandLine.empty() ? fromCommandLine : m_frame->Config().status_address;
    const std::string tokenFromCommandLine = ParseCommandLine(args).statusToken;
    m_frame->StatusEndpoint().SetToken(!tokenFromCommandLine.empty() ? tokenFromCommandLine
                                                                     : m_frame->Config().status_token);
    m_frame->StatusEndpoint().SetDisplaySource([this] { return m_display ? m_display->Display() : std::string(); });
    std::string error;
    if (m_frame->StartStatusEndpoint(address, error)) {
        if (!address.empty()) {
            const std::string line = "status endpoint: " + m_frame->StatusEndpointUrl() + "/healthz and /metrics";
            PrintOut(line + "\n");
            m_frame->AppendLog("INFO", line);
            if (const std::string warning = StatusAddressExposureWarning(address); !warning.empty()) {
                PrintOut("[WARN] " + warning + "\n");
                m_frame->AppendLog("WARN", warning);
            }
        }
        return true;
    }
    const std::string refusal = "status endpoint: " + error;
    PrintErr("tandrel-agent: " + refusal + "\n");
    wxMessageBox(wxString::FromUTF8(refusal), _("Tandrel Agent cannot start"), wxOK | wxICON_ERROR);
    return false;
}

int TandrelApp::OnExit() {
    StopRepaintingWhileCommandsRun();
    m_stopSignals.reset();
    // The window is gone by now; the display's last line goes to the log and the console only.
    m_frame = nullptr;
    if (m_display) m_display->Stop();
    if (m_ownsPidFile) ReleasePidFile();
    return wxApp::OnExit();
}

// OnExit does not run after a refused start: undo what OnInit has set up. Always false.
bool TandrelApp::RefuseStart() {
    m_frame->Destroy();
    m_frame = nullptr;
    m_stopSignals.reset();
    ReleasePidFile();
    m_ownsPidFile = false;
    return false;
}

bool TandrelApp::OnInit() {
    m_frame = nullptr;
    // GTK has started (before OnInit): the GL switch has done its work and must not reach the
    // processes this agent starts.
    RestoreEnvironmentAfterToolkitStart();
    // No wxApp::OnInit: main() has read the command line, and wx's own parser would refuse the
    // agent's options.
    // Until the activity log opens, diagnostics go to standard error rather than to boxes that
    // would wait for a click on an unattended machine.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    RepaintWindowsWhileCommandsRun();

    m_locale = LoadUiTranslations();

    const PidFileLock pidLock = AcquirePidFile();
    if (pidLock.status != PidFileLock::Status::Acquired) {
        const std::string refusal = PidFileRefusal(pidLock, GetPidFilePath());
        PrintErr("tandrel-agent: " + refusal + "\n");
        // Another agent holds the folder: deleting its pid file would let two agents share one
        // configuration and results folder, so it is not offered.
        if (pidLock.status == PidFileLock::Status::HeldByAnother)
            wxMessageBox(wxString::Format(_("Tandrel Agent is already running with this configuration folder "
                                            "(process %d).\n\nSwitch to that window, or quit that agent "
                                            "before starting another one."),
                                          pidLock.otherPid),
                         // Watchers of unattended machines look for this caption word for word,
                         // in every language.
                         wxS("Another Tandrel Agent maybe running"), wxOK | wxICON_WARNING);
        else
            wxMessageBox(wxString::FromUTF8(refusal), _("Tandrel Agent cannot start"), wxOK | wxICON_ERROR);
        return false;
    }
    m_ownsPidFile = true;

    wxImage::AddHandler(new wxXPMHandler);
    wxImage::AddHandler(new wxGIFHandler);
    wxImage::AddHandler(new wxPNGHandler);

    // Only read here; the window installs the handlers that make controls of them.
    if (wxDirExists("rc")) {
        wxArrayString files;
        wxDir::GetAllFiles("rc", &files, "*.xrc");
        for (const auto& file : files)
            if (!wxXmlResource::Get()->Load(file)) return false;
    }

    // SIGTERM/SIGINT: finish the running test, then quit; a second one ends it at once. Installed
    // before the window exists: a signal that comes while it is being built is acted on from the
    // loop's first moments, when the window is there.
    m_stopSignals = std::make_unique<StopSignalWatcher>([this](int) {
        if (auto* frame = dynamic_cast<MainFrame*>(GetTopWindow())) frame->OnStopSignal();
    });
    m_display = std::make_unique<VirtualDisplay>([this](const std::string& level, const std::string& text) {
        wxLogMessage("[%s] %s", wxString::FromUTF8(level), wxString::FromUTF8(text));
        PrintErr(text + "\n");
        if (m_frame) m_frame->AppendLog(level == "ERROR" ? "WARN" : level, text);
    });
    m_frame = new MainFrame("Tandrel Agent", [this] { return m_display->Display(); });
    if (m_frame->ConfigRefused()) return RefuseStart();
    if (!StartStatusEndpoint()) return RefuseStart();
    StartVirtualDisplay();
    m_frame->Show();
    PrintOut(wxString::Format("wxWidgets: %d.%d.%d\n", wxMAJOR_VERSION, wxMINOR_VERSION, wxRELEASE_NUMBER).utf8_string());
    SetTopWindow(m_frame);
    m_frame->StartWorkerThreads();
    return true;
}

bool TandrelApp::OnExceptionInMainLoop() {
    try {
        throw;
    } catch (const std::exception& e) {
        if (m_frame) {
            m_frame->Cycle().HandleUnexpectedError(e.what());
        } else {
            WriteCrashLogAt(GetCrashLogPath(), e.what());
        }
        return true;
    } catch (...) {
        return wxApp::OnExceptionInMainLoop();
    }
}

void TandrelApp::OnUnhandledException() {
    try {
        throw;
    } catch (const std::exception& e) {
        WriteCrashLogAt(GetCrashLogPath(), e.what());
        wxLogMessage("[OnUnhandledException] %s", wxString::FromUTF8(e.what()));
    } catch (...) {
        std::terminate();
    }
}

// The session may end only when the window agrees to close (it asks the user first).
void TandrelApp::OnQueryEndSession(wxCloseEvent& event) {
    wxWindow* top = GetTopWindow();
    if (top && event.CanVeto() && !top->Close(false)) event.Veto();
}

void TandrelApp::OnEndSession(wxCloseEvent&) {
    if (wxWindow* top = GetTopWindow()) top->Close(true);
}
