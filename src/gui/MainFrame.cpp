#include "gui/MainFrame.h"

#include <wx/aui/auibook.h>
#include <wx/iconbndl.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/dcclient.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/utils.h>
#include <wx/xrc/xh_aui.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <initializer_list>

#include "core/log/ActivityLog.h"
#include "core/config/AgentConfig.h"
#include "core/config/AppPaths.h"
#include "core/config/HelpGuide.h"
#include "core/cycle/BuildCycle.h"
#include "core/log/Console.h"
#include "core/log/LogText.h"
#include "core/log/Redaction.h"
#include "gui/widgets/OneFontTabArt.h"
#include "gui/AboutPanel.h"
#include "gui/dashboard/DashboardPanel.h"
#include "gui/log/LogPanel.h"
#include "gui/MyStatusBar.h"
#include "gui/settings/SettingsPanel.h"
#include "gui/output/TestOutputPanel.h"

wxBEGIN_EVENT_TABLE(MainFrame, wxFrame)
    EVT_CLOSE(MainFrame::OnClose)
    EVT_MENU(wxID_EXIT, MainFrame::OnQuit)
    EVT_MENU(wxID_ABOUT, MainFrame::OnAbout)
    EVT_MENU(MainFrame::kStopAfterTestId, MainFrame::OnStopAfterTest)
    EVT_MENU(wxID_HELP, MainFrame::OnUserGuide)
    EVT_UPDATE_UI(MainFrame::kStopAfterTestId, MainFrame::OnUpdateStopAfterTest)
wxEND_EVENT_TABLE()

namespace {
constexpr int kPageBookId = 506;

wxBitmap TabImage(const char* name) {
    return wxBitmap(wxString::FromUTF8(GetResourcePath(name)), wxBITMAP_TYPE_PNG);
}
}  // namespace

MainFrame::MainFrame(const wxString& title, std::function<std::string()> testDisplay)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE, "frame") {
    OpenActivityLog(GetLogFilePath(), GetCrashLogPath());

    std::string configPath = GetConfigFilePath();
    PrintOut("Load config from " + configPath + "\n");
    m_config = std::make_unique<AgentConfig>();
    bool loaded = m_config->Load();
    SetLogMaxBytes(int64_t{m_config->log_max_mb} * 1024 * 1024);
    wxLogMessage("Load Configuration %s, %s", loaded ? "OK" : "Failed", wxString::FromUTF8(configPath));
    if (!loaded) {
        wxLogMessage("[WARN] %s", wxString::FromUTF8(m_config->LoadError()));
        if (!AskToStartWithDefaults(configPath)) {
            m_configRefused = true;
            return;
        }
    }

    // The same picture as the application menu's entry and the About page.
    wxIconBundle icons;
    for (int size : {16, 32, 48, 64, 128}) {
        const std::string file = GetResourcePath("icons/tandrel-agent-" + std::to_string(size) + ".png");
        if (FileExists(file)) icons.AddIcon(wxString::FromUTF8(file), wxBITMAP_TYPE_PNG);
    }
    if (!icons.IsEmpty()) SetIcons(icons);

    SetMinSize(wxSize(720, 556));
    SetSize(wxSize(720, 580));
    wxFont font = GetFont();
    font.SetFamily(wxFONTFAMILY_ROMAN);
    font.SetPointSize(13);
    SetFont(font);

    // There is no application menu on this platform, so the About and Exit commands get menus.
    auto* menuBar = new wxMenuBar;
    auto* fileMenu = new wxMenu;
    fileMenu->Append(kStopAfterTestId, _("Stop after this test"),
                     _("Finish the running test, send its result, then stop"));
    fileMenu->AppendSeparator();
    fileMenu->Append(wxID_EXIT, _("E&xit\tAlt-X"), _("Quit this program"));
    auto* helpMenu = new wxMenu;
    // One key per item: F1 is the user guide's (the toolkit gives the help item F1 anyway).
    helpMenu->Append(wxID_HELP, _("&User guide") + "\tF1", _("Open the user guide in the web browser"));
    helpMenu->Append(wxID_ABOUT, _("&About Tandrel Agent"), _("Show about dialog"));
    menuBar->Append(fileMenu, _("&File"));
    menuBar->Append(helpMenu, _("&Help"));
    SetMenuBar(menuBar);

    LoadResources();

    m_statusBar = new MyStatusBar(this, [this] { return m_cycle ? m_cycle->LongestHeartbeatPauseMs() : 5500; });
    SetStatusBar(m_statusBar);
    m_statusBar->SetStatusText(_("Ready"), 0);

    CreatePages();
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_pageBook, 1, wxEXPAND);
    SetSizer(sizer);
    FitToContent();

    BuildCycle::Options cycleOptions;
    cycleOptions.testDisplay = std::move(testDisplay);
    m_cycle = std::make_unique<BuildCycle>(*this, m_config->Settings(), cycleOptions);
    m_dashboard->AttachCycle(m_cycle.get());
    m_testOutput->AttachCycle(m_cycle.get());
    if (m_config->start_on_launch) {
        m_dashboard->StartAction();
        AppendLog("INFO", "STARTED");
    }
    m_cycle->UpdateStatusText("");
    if (!loaded)
        AppendLog("WARN", "Started with the default settings: " + configPath + " " + m_config->LoadError() +
                              " (the file is left as it is)");
    wxLogMessage("Tandrel Agent launched!");
}

MainFrame::~MainFrame() {
    PrintOut("!! calling main_frame destroy\n");
    if (m_dashboard) m_dashboard->AttachCycle(nullptr);
    if (m_testOutput) m_testOutput->AttachCycle(nullptr);
    m_status.Stop();
    m_cycle.reset();
    m_config.reset();
    CloseActivityLog();
}

// Going on silently with defaults would show a stranger's server and name, and the next Apply
// would replace the user's file; so the user decides, knowing where the mistake is.
bool MainFrame::AskToStartWithDefaults(const std::string& configPath) {
    const wxString message = wxString::Format(
        _("The configuration file\n%s\ncannot be used:\n\n%s\n\n"
          "Correct it and start the agent again, or start with the default settings. "
          "The file stays as it is; if you later apply settings, a copy of it is kept beside it first."),
        wxString::FromUTF8(configPath), wxString::FromUTF8(m_config->LoadError()));
    for (;;) {
        wxMessageDialog box(nullptr, message, _("Configuration cannot be used"),
                            wxYES_NO | wxCANCEL | wxCANCEL_DEFAULT | wxICON_ERROR);
        box.SetYesNoCancelLabels(_("Open folder"), _("Start with defaults"), _("Quit"));
        const int answer = box.ShowModal();
        if (answer == wxID_YES) {
            wxLaunchDefaultApplication(wxString::FromUTF8(GetConfigDir()));
            continue;
        }
        if (answer == wxID_NO) {
            wxLogMessage("[WARN] started with default settings; %s left unchanged", wxString::FromUTF8(configPath));
            return true;
        }
        wxLogMessage("Quit: configuration cannot be used");
        return false;
    }
}

void MainFrame::LoadResources() {
    m_resources = wxXmlResource::Get();
    m_resources->InitAllHandlers();
    m_resources->AddHandler(new wxAuiXmlHandler);
    std::string xrc = GetResourcePath("tandrel-agent.xrc");
    if (FileExists(xrc))
        m_resources->Load(wxString::FromUTF8(xrc));
    else
        PrintOut("Warning: XRC file not exists: " + GetResourcesDir() + "\n");
}

void MainFrame::CreatePages() {
    m_pageBook = new wxAuiNotebook(this, kPageBookId, wxDefaultPosition, wxSize(630, 540),
                                   wxAUI_NB_TOP | wxBORDER_NONE);
    // Set before the first page: each tab bar copies the look when it is created, so a look
    // changed later reached the measurements but not the drawing.
    m_pageBook->SetArtProvider(new OneFontTabArt(GetFont()));
    m_dashboard = new DashboardPanel(m_pageBook, m_resources, *m_config);
    m_settings = new SettingsPanel(m_pageBook, this, m_resources);
    m_testOutput = new TestOutputPanel(m_pageBook, m_resources, m_config->ApplicationNames());
    m_log = new LogPanel(m_pageBook, m_resources);
    m_about = new AboutPanel(m_pageBook, m_resources, [this] { return m_config->update_host; },
                             [this](UpdateTransferLimits& limits) {
                                 limits.buildServerUrl = m_config->url;
                                 limits.buildServerTls = m_config->tls;
                             });
    for (LazyPage* page : std::initializer_list<LazyPage*>{m_settings, m_testOutput, m_log, m_about})
        page->SetBuiltHandler([this] { MakeRoomForPages(); });
    // The Settings page is measured after the toolkit has given the shown page its size (a page
    // built while hidden, for its accessor, reads larger than it lays out), and again at each of
    // its size events until a reading is whole (see FullContentSize).
    m_settings->Bind(wxEVT_SHOW, [this](wxShowEvent& event) {
        event.Skip();
        if (event.IsShown()) CallAfter([this] { MeasureSettingsOnScreen(); });
    });
    m_settings->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        if (m_settingsSize == wxSize()) CallAfter([this] { MeasureSettingsOnScreen(); });
    });
    m_pageBook->AddPage(m_dashboard, _("Dashboard"), true, TabImage("dashboard.png"));
    m_pageBook->AddPage(m_settings, _("Settings"), false, TabImage("gear.png"));
    m_pageBook->AddPage(m_testOutput, _("Test Output"), false, TabImage("application-text.png"));
    m_pageBook->AddPage(m_log, _("Log"), false, TabImage("notebook.png"));
    m_pageBook->AddPage(m_about, _("About"), false);
    m_pageBook->SetSelection(0);
}

// The described sizes are the least: a language with longer texts, or a larger font, gets the
// room its tab captions and dashboard columns measure. The other pages are measured when they are
// first opened, the window growing for one that needs more: building a page only to measure it
// would keep what it loaded (fonts, icon renderers, the toolkit's caches for its controls) in a
// window that may sit on the Dashboard for weeks.
void MainFrame::FitToContent() {
    // Measure on a laid-out window of the described size.
    SetSize(wxSize(720, 580));
    Layout();
    m_pagesFitted = true;
    MakeRoomForPages();
}

void MainFrame::MakeRoomForPages() {
    if (!m_pagesFitted) return;  // the window is still being built; FitToContent measures
    int tabsWidth = 0;
    {
        wxClientDC dc(m_pageBook);
        wxAuiTabArt* art = m_pageBook->GetArtProvider();
        int extent = 0;
        for (size_t page = 0; page < m_pageBook->GetPageCount(); ++page)
            tabsWidth += art->GetTabSize(dc, m_pageBook, m_pageBook->GetPageText(page), m_pageBook->GetPageBitmap(page),
                                         true, wxAUI_BUTTON_STATE_HIDDEN, &extent)
                             .GetWidth();
    }
    int pagesWidth = 0;
    int pagesHeight = 0;
    for (size_t page = 0; page < m_pageBook->GetPageCount(); ++page) {
        wxWindow* window = m_pageBook->GetPage(page);
        if (auto* lazy = dynamic_cast<LazyPage*>(window); lazy && !lazy->IsBuilt()) continue;
        if (window == m_settings && m_settingsSize == wxSize()) continue;
        const wxSize best = window == m_settings ? m_settingsSize : window->GetBestSize();
        pagesWidth = std::max(pagesWidth, best.GetWidth());
        pagesHeight = std::max(pagesHeight, best.GetHeight());
    }
    const int statsWidth = m_dashboard->MinimumContentWidth();
    const int scrollbar = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this);
    const int clientWidth = std::max({tabsWidth + 16, pagesWidth, statsWidth + scrollbar});
    const int clientHeight = pagesHeight + m_pageBook->GetTabCtrlHeight() + 4;
    const wxSize needed = ClientToWindowSize(wxSize(clientWidth, clientHeight));

    wxSize minimum(std::max(720, needed.GetWidth()), std::max(556, needed.GetHeight()));
    minimum.IncTo(GetMinSize());
    SetMinSize(minimum);
    wxSize size = GetSize();
    size.IncTo(wxSize(std::max(720, minimum.GetWidth()), std::max(580, minimum.GetHeight())));
    if (size != GetSize()) SetSize(size);
}

void MainFrame::MeasureSettingsOnScreen() {
    if (m_settingsSize != wxSize() || !m_settings->IsBuilt() || !m_settings->IsShownOnScreen()) return;
    const wxSize measured = m_settings->FullContentSize();
    if (measured == wxDefaultSize) return;  // not laid out yet: its next size event asks again
    m_settingsSize = measured;
    MakeRoomForPages();
}

SettingsPanel* MainFrame::Settings() const {
    if (m_settings) m_settings->EnsureBuilt();
    return m_settings;
}

TestOutputPanel* MainFrame::TestOutput() const {
    if (m_testOutput) m_testOutput->EnsureBuilt();
    return m_testOutput;
}

LogPanel* MainFrame::Log() const {
    if (m_log) m_log->EnsureBuilt();
    return m_log;
}

AboutPanel* MainFrame::About() const {
    if (m_about) m_about->EnsureBuilt();
    return m_about;
}

void MainFrame::StartWorkerThreads() {
    m_cycle->StartWorkerThreads();
    m_status.Follow(*m_cycle);
}

bool MainFrame::StartStatusEndpoint(const std::string& address, std::string& error) {
    return m_status.Start(address, error);
}

void MainFrame::QuitAgent() {
    if (m_quitting) return;
    m_quitting = true;
    wxLogMessage("QuitAgent ...");
    if (m_cycle->TestProcessesRunning()) {
        // No next test meanwhile; the running one is ended and its result handled first.
        m_cycle->StopAgent();
        SetStatusText(_("Stopping the running test ...").utf8_string());
        m_cycle->EndRunningTests([this] { FinishQuit(); });
        return;
    }
    FinishQuit();
}

void MainFrame::FinishQuit() {
    if (m_finished) return;
    m_finished = true;
    PrintOut("\nExit the program\n");
    // The threads' sleeps and transfers wake on the stop request, so this returns promptly, and
    // nothing they use is freed while they still run.
    m_cycle->StopWorkerThreads();
    bool alive = m_cycle->WorkerThreadsRunning();
    PrintOut(std::string("Thread Status: ") + (alive ? "1" : "0") + " | " + (alive ? "1" : "0") + "\n");
    Destroy();
}

bool MainFrame::SaveSettings(std::string* error) {
    if (!m_config->Save(error)) return false;
    SetLogMaxBytes(int64_t{m_config->log_max_mb} * 1024 * 1024);
    m_cycle->ApplySettings(m_config->Settings());
    m_dashboard->ShowAgentInfo(*m_config);
    return true;
}

void MainFrame::ShowUnexpectedError(const std::string& what) {
    // No modal box: this runs inside the build cycle's handlers, and a box would hold the cycle
    // until someone clicks it, which on an unattended machine is never.
    AppendLog("WARN", "Unexpected Error: " + CutForLog(what));
    SetStatusText(_("Unexpected Error, see the Log page").utf8_string());
}

void MainFrame::OnClose(wxCloseEvent& event) {
    if (!event.CanVeto()) {
        // The session ends now: what runs is ended here, without waiting for the loop.
        m_cycle->EndRunningTestsNow();
        FinishQuit();
        return;
    }
    if (m_quitting) {  // already ending the running test
        event.Veto();
        return;
    }
    if (m_settings && m_settings->HasUnappliedChanges()) {
        if (ConfirmUnappliedSettings())
            QuitAgent();
        else
            event.Veto();
        return;
    }
    wxMessageDialog confirm(this, _("Are you sure want to exit?"), _("Quit Tandrel Agent"),
                            wxYES_NO | wxNO_DEFAULT | wxICON_INFORMATION | wxCENTRE);
    if (confirm.ShowModal() == wxID_YES)
        QuitAgent();
    else
        event.Veto();
}

// Edits on the Settings page that were never applied would be lost without a word.
bool MainFrame::ConfirmUnappliedSettings() {
    wxMessageDialog box(this,
                        _("The Settings page has changes that have not been applied. "
                          "Apply them before quitting?"),
                        _("Quit Tandrel Agent"), wxYES_NO | wxCANCEL | wxCANCEL_DEFAULT | wxICON_QUESTION | wxCENTRE);
    box.SetYesNoCancelLabels(_("Apply and quit"), _("Quit without applying"), _("Cancel"));
    switch (box.ShowModal()) {
        case wxID_YES:
            return m_settings->Apply();
        case wxID_NO:
            return true;
        default:
            return false;
    }
}

void MainFrame::OnQuit(wxCommandEvent&) {
    if (m_settings && m_settings->HasUnappliedChanges() && !ConfirmUnappliedSettings()) return;
    QuitAgent();
}

void MainFrame::OnStopAfterTest(wxCommandEvent&) { m_dashboard->StopAfterTestAction(); }

// The menu item applies exactly when the dashboard offers its button: a test runs and no stop
// after it has been asked for yet.
void MainFrame::OnUpdateStopAfterTest(wxUpdateUIEvent& event) {
    event.Enable(m_dashboard && m_dashboard->StopAfterTestOffered());
}

void MainFrame::RequestQuit() { QuitAgent(); }

void MainFrame::OnStopSignal() {
    wxLogMessage("Stop signal received");
    m_dashboard->ShowStopped();
    m_cycle->HandleStopSignal();
}

void MainFrame::OnUserGuide(wxCommandEvent&) {
    const std::string url = HelpGuideUrl();
    if (!wxLaunchDefaultBrowser(wxString::FromUTF8(url)))
        wxLogWarning("Cannot open the user guide %s in a web browser", wxString::FromUTF8(url));
}

void MainFrame::OnAbout(wxCommandEvent&) {
    wxMessageBox(_("Version") + " " + AgentVersion, "Tandrel Agent", wxOK | wxICON_INFORMATION, this);
}

// ---- AgentView ----------------------------------------------------------------------

void MainFrame::SetStatusText(const std::string& text) { m_statusBar->SetStatusText(wxString::FromUTF8(text), 0); }
void MainFrame::SetOnline(bool online) { m_statusBar->SetOnline(online); }
void MainFrame::CheckOnline() { m_statusBar->CheckOnline(); }
void MainFrame::SetOutboxCount(int count) { m_statusBar->SetOutboxCount(count); }
void MainFrame::SetServerLabelColour(ServerLabelColour colour) { m_dashboard->SetServerLabelColour(colour); }

void MainFrame::RefreshDashboard() {
    m_dashboard->Refresh();
    m_dashboard->Update();
}

void MainFrame::SetBuild(int64_t buildId) { m_dashboard->SetBuild(buildId); }
void MainFrame::SetTest(const std::string& specFile) {
    m_dashboard->SetTest(specFile);
    m_testOutput->BeginTestOutput(specFile);
}
void MainFrame::ClearStats() { m_dashboard->ClearStats(); }

void MainFrame::AddStatsRow(const std::string& when, const std::string& specFile, int tests, int failed, bool passed,
                            const std::string& duration) {
    m_dashboard->AddStatsRow(when, specFile, tests, failed, passed, duration);
}

// The pages are the last stop before people see the text: mask credentials here, whoever sent it.
void MainFrame::AppendLog(const std::string& level, const std::string& text) { m_log->AppendLog(level, Redact(text)); }

void MainFrame::AppendTestOutput(const std::string& text, const std::string& errorText) {
    m_testOutput->AppendTestOutput(Redact(text), Redact(errorText));
}

void MainFrame::AppendTestOutputRanges(const OutputRange& text, const OutputRange& errors) {
    m_testOutput->AppendTestOutput(text, errors);
}

void MainFrame::ShowLiveTestOutput(const void* source, const OutputRange& lines) {
    m_testOutput->ShowLiveOutput(source, lines);
}

void MainFrame::EndLiveTestOutput(const void* source) { m_testOutput->EndLiveOutput(source); }

void MainFrame::EnableRunButton(bool enable) { m_testOutput->EnableRunButton(enable); }

void MainFrame::AddEndedStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                                 const std::string& duration, const std::string& reason) {
    m_dashboard->AddEndedStatsRow(when, specFile, tests, failed, duration, reason);
}
