#include "gui/settings/SettingsPanel.h"

#include <wx/aui/auibook.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/hyperlink.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/stdpaths.h>
#include <wx/textctrl.h>
#include <wx/gdicmn.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "core/config/AgentConfig.h"
#include "core/config/AppPaths.h"
#include "core/config/Autostart.h"
#include "core/config/ControlCharacters.h"
#include "core/config/HelpGuide.h"
#include "core/cycle/BuildCycle.h"
#include "core/results/ResultsFolderGuard.h"
#include "core/settings/ToolDetection.h"
#include "gui/widgets/Appearance.h"
#include "gui/dashboard/DashboardPanel.h"
#include "gui/settings/EnvVarDialog.h"
#include "gui/settings/EnvVarList.h"
#include "gui/settings/FrameworksTab.h"
#include "gui/MainFrame.h"
#include "gui/output/TestOutputPanel.h"
#include "gui/widgets/XrcLookup.h"

namespace {

// Sections of the user guide shipped in the resources (there is no documentation site).
const char* const kStartOnBootSection = "startup-on-boot";
const char* const kDefaultResultsDir = "~/.tandrel/agent-test-results";
// Quick actions fill rows 1 to 5; row 6 stays the user's own.
constexpr size_t kQuickActionRows = 5;

const char* const kBrowserRadios[] = {"ID_RADIO_BROWSER_CHROME", "ID_RADIO_BROWSER_FIREFOX",
                                      "ID_RADIO_BROWSER_SAFARI", "ID_RADIO_BROWSER_IE",
                                      "ID_RADIO_BROWSER_EDGE"};
const char* const kBrowserNames[] = {"chrome", "firefox", "safari", "ie", "edge"};
constexpr size_t kChrome = 0, kFirefox = 1, kSafari = 2, kIe = 3, kEdge = 4;

const char* const kQuickActionLinks[] = {"ID_HYPERLINK_GIT_PULL", "ID_HYPERLINK_CLOSE_CHROME",
                                         "ID_HYPERLINK_CLOSE_FIREFOX", "ID_HYPERLINK_CLOSE_IE"};
const std::vector<const char*> kQuickActionCommands[] = {{"git pull"},
                                                         {"pkill -f chromedriver", "pkill -f Chrome"},
                                                         {"pkill -f firefox"},
                                                         {"taskkill /F /IM iexplore.exe"}};
constexpr size_t kCloseIe = 3;

std::string Row(const char* prefix, size_t index) { return prefix + std::to_string(index + 1); }

std::string Text(const wxTextCtrl* field) { return field ? field->GetValue().utf8_string() : std::string(); }

void SetText(wxTextCtrl* field, const std::string& value) {
    if (field) field->ChangeValue(wxString::FromUTF8(value));
}

void SetCheck(wxCheckBox* box, bool value) {
    if (box) box->SetValue(value);
}

bool Checked(const wxCheckBox* box) { return box && box->GetValue(); }

void InvalidateBestSizes(wxWindow* window) {
    for (wxWindow* child : window->GetChildren()) {
        child->InvalidateBestSize();
        InvalidateBestSizes(child);
    }
}

}  // namespace

SettingsPanel::SettingsPanel(wxWindow* parent, MainFrame* frame, wxXmlResource* resources)
    : LazyPage(parent, resources, "ID_PANEL_SETTINGS"),
      m_frame(frame),
      m_resources(resources),
      m_frameWidth(frame->GetSize().GetWidth()) {}

SettingsPanel::~SettingsPanel() = default;

void SettingsPanel::Build(wxPanel* content) {
    if (!content) return;
    FindControls();
    SetUpControls(m_frameWidth);
    FillApplicationChoices();
    Fill();
    BindHandlers();
    m_appliedForm = ReadForm();

    if (m_tabs) m_tabMeasured.assign(m_tabs->GetPageCount(), false);
}

AgentConfig& SettingsPanel::Config() { return m_frame->Config(); }

void SettingsPanel::FindControls() {
    m_tabs = FindControl<wxNotebook>(this, "ID_NOTEBOOK_SETTINGS");
    m_frameworks = std::make_unique<FrameworksTab>(this, m_frame, m_tabs, m_tempDirectory);
    m_serverUrl = FindControl<wxTextCtrl>(this, "ID_TEXT_TANDREL_SERVER_URL");
    m_serverLink = FindControl<wxHyperlinkCtrl>(this, "ID_TANDREL_LINK");
    m_agentName = FindControl<wxTextCtrl>(this, "ID_TEXT_AGENT_NAME");
    m_autoStart = FindControl<wxCheckBox>(this, "ID_CHECKBOX_AUTO_START");
    m_startOnLogin = FindControl<wxCheckBox>(this, "ID_CHECKBOX_START_ON_LOGIN");
    m_startOnBootLink = FindControl<wxHyperlinkCtrl>(this, "ID_LINK_TIP_STARTUP_ON_BOOT");
    m_buildInterval = FindControl<wxSpinCtrl>(this, "ID_SPIN_BUILD_CHECK_INTERVAL");
    m_immediateNextTest = FindControl<wxCheckBox>(this, "ID_CHECKBOX_IMMEDIATE_NEXT_TEST");
    m_idleInterval = FindControl<wxSpinCtrl>(this, "ID_SPIN_IDLE_CHECK_INTERVAL");
    m_testTimeout = FindControl<wxTextCtrl>(this, "ID_TEXT_TEST_TIMEOUT");
    m_killGrace = FindControl<wxTextCtrl>(this, "ID_TEXT_KILL_GRACE");
    m_logMaxMb = FindControl<wxTextCtrl>(this, "ID_TEXT_LOG_MAX_MB");
    m_archiveMaxMb = FindControl<wxTextCtrl>(this, "ID_TEXT_ARCHIVE_MAX_MB");
    m_archiveKeepDays = FindControl<wxTextCtrl>(this, "ID_TEXT_ARCHIVE_KEEP_DAYS");
    m_resultsDir = FindControl<wxTextCtrl>(this, "ID_TEXT_TEST_RESULTS_DIR");
    m_archive = FindControl<wxCheckBox>(this, "ID_CHECKBOX_ARCHIVE_RESULTS");
    m_executionPath = FindControl<wxTextCtrl>(this, "ID_TEXT_EXECUTION_PATH");
    // A long PATH wraps in the field; it must not widen the window that is sized to the page.
    if (m_executionPath) m_executionPath->SetMinSize(wxSize(200, 64));
    m_tempDir = FindControl<wxTextCtrl>(this, "ID_TEXT_TEMP_ENV_VAR");
    m_tempLabel = FindControl<wxStaticText>(this, "ID_STATIC_TEMP_ENV_VAR");
    m_tempHint = FindControl<wxStaticText>(this, "ID_STATIC_TEMP_ENV_VAR_HINT");
    for (size_t i = 0; i < m_browsers.size(); ++i)
        m_browsers[i] = FindControl<wxRadioButton>(this, kBrowserRadios[i]);
    m_headless = FindControl<wxCheckBox>(this, "ID_CHECKBOX_BROWSER_HEADLESS");
    for (size_t i = 0; i < m_commands.size(); ++i) {
        CommandRow& row = m_commands[i];
        row.app = FindControl<wxChoice>(this, Row("ID_CHOICE_APP_NAME_", i).c_str());
        row.command = FindControl<wxTextCtrl>(this, Row("ID_TEXT_COMMAND_", i).c_str());
        row.enabled = FindControl<wxCheckBox>(this, Row("ID_CHECKBOX_ENABLED_", i).c_str());
        row.runInBackground = FindControl<wxCheckBox>(this, Row("ID_CHECKBOX_RUN_IN_BACKGROUND_", i).c_str());
        row.runBeforeEachTest = FindControl<wxCheckBox>(this, Row("ID_CHECKBOX_RUN_BEFORE_TEST_", i).c_str());
    }
    m_rspecCommand = FindControl<wxTextCtrl>(this, "ID_TEXT_RSPEC_COMMAND");
    m_cucumberCommand = FindControl<wxTextCtrl>(this, "ID_TEXT_CUCUMBER_COMMAND");
    m_mochaCommand = FindControl<wxTextCtrl>(this, "ID_TEXT_MOCHA_JS_COMMAND");
    m_pytestCommand = FindControl<wxTextCtrl>(this, "ID_TEXT_PYTEST_COMMAND");
    m_npxCommand = FindControl<wxTextCtrl>(this, "ID_TEXT_NPX_COMMAND");
    for (size_t i = 0; i < m_quickActions.size(); ++i)
        m_quickActions[i] = FindControl<wxHyperlinkCtrl>(this, kQuickActionLinks[i]);
    m_newEnv = FindControl<wxButton>(this, "ID_NEW_ENV");
    m_deleteEnv = FindControl<wxButton>(this, "ID_DELETE_ENV");
    m_apply = FindControl<wxButton>(this, "wxID_OK");
}

void SettingsPanel::SetUpControls(int frameWidth) {
    if (auto* container = FindControl<wxWindow>(this, "ID_WINDOW_ENVS"))
        m_envList = new EnvVarList(container, frameWidth);

    if (m_newEnv) m_newEnv->SetLabel(_("New"));
    if (m_deleteEnv) m_deleteEnv->SetLabel(_("Delete"));
    m_frameworks->SetUp();
    if (m_apply) {
        m_apply->SetLabel(_("Apply"));
        m_apply->SetFont(m_frame->GetFont());
    }
    if (m_tempLabel) m_tempLabel->SetFont(wxFont(wxFontInfo(12).Family(wxFONTFAMILY_ROMAN).Weight(900)));
    if (m_tempHint)
        m_tempHint->SetFont(wxFont(wxFontInfo(12).Family(wxFONTFAMILY_ROMAN).Italic().Weight(100)));
    if (m_browsers[kIe]) m_browsers[kIe]->Hide();
    if (m_quickActions[kCloseIe]) m_quickActions[kCloseIe]->Hide();

    if (IsDarkAppearance()) {
        const wxColour cyan(0, 255, 255);
        for (wxHyperlinkCtrl* link : {m_serverLink, m_startOnBootLink, m_frameworks->CheckPathLink()}) {
            if (!link) continue;
            link->SetNormalColour(cyan);
            link->SetVisitedColour(cyan);
        }
    }
}

wxSize SettingsPanel::FullContentSize() {
    // Measured on the laid-out page: what surrounds a tab's page (tabs, Apply, margins) plus
    // the largest content of any tab.
    wxSize content;
    wxSize chrome = GetSize();
    if (m_tabs) {
        for (size_t i = 0; i < m_tabs->GetPageCount(); ++i) {
            wxWindow* page = m_tabs->GetPage(i);
            if (page->GetSizer()) content.IncTo(page->GetSizer()->CalcMin());
        }
        // What surrounds the tab on screen; until both have their sizes the two read alike and
        // the difference would leave out the tab captions and the Apply row.
        wxWindow* shown = m_tabs->GetCurrentPage();
        if (!shown || shown->GetSize().GetHeight() <= 0 || GetSize().GetHeight() <= shown->GetSize().GetHeight())
            return wxDefaultSize;
        chrome = GetSize() - shown->GetSize();
    }
    wxSize size = content + chrome;
    size.IncTo(GetBestSize());
    return size;
}

// Only at page build: names added later reach these choices after the next start.
void SettingsPanel::FillApplicationChoices() {
    const std::vector<std::string> names = Config().ApplicationNames();
    for (CommandRow& row : m_commands) {
        if (!row.app) continue;
        row.app->Clear();
        // Shown in the user's language; the row stores an empty name for it whatever it reads.
        row.app->Append(_(" - All Apps - "));
        for (const auto& name : names) row.app->Append(wxString::FromUTF8(name));
        // The resource's width suits the English item; a longer translation or application
        // name gets the room it measures.
        row.app->InvalidateBestSize();
        const int wanted = row.app->GetBestSize().GetWidth();
        if (wanted > row.app->GetMinSize().GetWidth()) row.app->SetMinSize(wxSize(wanted, -1));
    }
}

void SettingsPanel::Fill() {
    AgentConfig& s = Config();
    SetText(m_serverUrl, s.url);
    SetText(m_agentName, s.name);
    SetCheck(m_autoStart, s.start_on_launch);
    // The entry in the autostart folder is the setting itself (the session reads nothing else).
    SetCheck(m_startOnLogin, IsAutostartEnabled());
    SetCheck(m_immediateNextTest, s.immediate_next_test);
    if (m_buildInterval) m_buildInterval->SetValue(s.build_check_interval);
    if (m_idleInterval) m_idleInterval->SetValue(s.idle_check_interval);
    SetText(m_testTimeout, std::to_string(s.test_timeout));
    SetText(m_killGrace, std::to_string(s.kill_grace));
    SetText(m_logMaxMb, std::to_string(s.log_max_mb));
    SetText(m_archiveMaxMb, std::to_string(s.archive_max_mb));
    SetText(m_archiveKeepDays, std::to_string(s.archive_keep_days));

    SetText(m_resultsDir,
            TrimTrailingWhiteSpace(s.test_results_dir).empty() ? kDefaultResultsDir : s.test_results_dir);
    SetCheck(m_archive, s.archive);
    SetText(m_executionPath, s.execution_path);
    // A stored path this short is no path; the field keeps what the layout gave it.
    const std::pair<wxTextCtrl*, const std::string*> tools[] = {{m_rspecCommand, &s.rspec_command},
                                                                {m_cucumberCommand, &s.cucumber_command},
                                                                {m_mochaCommand, &s.mocha_js_command},
                                                                {m_pytestCommand, &s.pytest_command}};
    for (const auto& [field, value] : tools)
        if (value->size() >= 2) SetText(field, *value);

    size_t browser = kChrome;
    if (s.browser == "firefox") browser = kFirefox;
    if (s.browser == "safari") browser = kSafari;
    if (s.browser == "edge") browser = kEdge;
    if (m_browsers[browser]) m_browsers[browser]->SetValue(true);
    SetCheck(m_headless, s.headless);

    for (size_t i = 0; i < m_commands.size(); ++i) {
        PreBuildCommand* stored = i < s.pre_build_commands.size() ? &s.pre_build_commands[i] : nullptr;
        PreBuildCommand shown = stored ? *stored : PreBuildCommand{};
        // An empty row cannot run; rows 2 to 6 say so in the configuration too.
        if (i > 0 && shown.command.empty()) {
            shown.enabled = false;
            if (stored) stored->enabled = false;
        }
        const CommandRow& row = m_commands[i];
        if (row.app) {
            int item =
                shown.app_name.empty() ? 0 : row.app->FindString(wxString::FromUTF8(shown.app_name), true);
            row.app->SetSelection(item);
        }
        SetText(row.command, shown.command);
        if (row.command) row.command->Enable(shown.enabled);
        SetCheck(row.enabled, shown.enabled);
        SetCheck(row.runInBackground, shown.run_in_background);
        SetCheck(row.runBeforeEachTest, shown.run_before_each_test_script);
    }

    if (m_envList)
        for (const EnvVarEntry& entry : s.environment_variables)
            m_envList->AddRow(entry.app_name, entry.name, entry.value);

    std::string temp = s.temp_directory;
    if (temp.empty()) {
        const char* fromEnv = std::getenv("TEMP");
        temp = (fromEnv && *fromEnv) ? fromEnv : "/tmp";
    }
    SetText(m_tempDir, temp);
    m_tempDirectory = m_tempDir ? Text(m_tempDir) : temp;

    if (m_serverLink && m_serverUrl) m_serverLink->SetURL(m_serverUrl->GetValue());
    if (m_startOnBootLink) m_startOnBootLink->SetURL(wxString::FromUTF8(HelpGuideUrl(kStartOnBootSection)));
}

void SettingsPanel::BindHandlers() {
    if (m_apply) m_apply->Bind(wxEVT_BUTTON, &SettingsPanel::OnApply, this);
    if (m_serverUrl) m_serverUrl->Bind(wxEVT_TEXT, &SettingsPanel::OnServerUrlChanged, this);
    if (m_serverLink) m_serverLink->Bind(wxEVT_HYPERLINK, &SettingsPanel::OnServerLink, this);
    for (wxRadioButton* radio : m_browsers)
        if (radio) radio->Bind(wxEVT_RADIOBUTTON, &SettingsPanel::OnBrowser, this);
    for (const CommandRow& row : m_commands)
        if (row.enabled) row.enabled->Bind(wxEVT_CHECKBOX, &SettingsPanel::OnEnabledBox, this);
    for (wxHyperlinkCtrl* link : m_quickActions)
        if (link) link->Bind(wxEVT_HYPERLINK, &SettingsPanel::OnQuickAction, this);
    m_frameworks->BindHandlers();
    if (m_newEnv) m_newEnv->Bind(wxEVT_BUTTON, &SettingsPanel::OnNewEnv, this);
    if (m_deleteEnv) m_deleteEnv->Bind(wxEVT_BUTTON, &SettingsPanel::OnDeleteEnv, this);
    if (auto* show = FindControl<wxCheckBox>(this, "ID_CHECK_SHOW_SECRETS")) {
        show->SetLabel(_("Show secrets"));
        show->Bind(wxEVT_CHECKBOX, [this, show](wxCommandEvent&) {
            if (m_envList) m_envList->ShowSecrets(show->GetValue());
        });
    }
    if (m_envList) m_envList->Bind(wxEVT_LIST_ITEM_ACTIVATED, &SettingsPanel::OnEnvActivated, this);
    if (m_tabs) m_tabs->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, &SettingsPanel::OnSettingsTabChanged, this);
    // The controls' own events rise to the page: one handler sees every edit.
    for (const auto& type : {wxEVT_TEXT, wxEVT_CHECKBOX, wxEVT_CHOICE, wxEVT_RADIOBUTTON})
        Bind(type, &SettingsPanel::OnAnyEdit, this);
    Bind(wxEVT_SPINCTRL, [this](wxSpinEvent& event) {
        wxCommandEvent edit(wxEVT_TEXT);
        OnAnyEdit(edit);
        event.Skip();
    });
}

// ---- Apply ------------------------------------------------------------------------------

SettingsForm SettingsPanel::ReadForm() const {
    SettingsForm form;
    form.url = Text(m_serverUrl);
    form.agentName = Text(m_agentName);
    form.startOnLaunch = Checked(m_autoStart);
    form.immediateNextTest = Checked(m_immediateNextTest);
    if (m_buildInterval) form.buildCheckInterval = m_buildInterval->GetValue();
    if (m_idleInterval) form.idleCheckInterval = m_idleInterval->GetValue();
    if (m_testTimeout) form.testTimeout = Text(m_testTimeout);
    if (m_killGrace) form.killGrace = Text(m_killGrace);
    if (m_logMaxMb) form.logMaxMb = Text(m_logMaxMb);
    if (m_archiveMaxMb) form.archiveMaxMb = Text(m_archiveMaxMb);
    if (m_archiveKeepDays) form.archiveKeepDays = Text(m_archiveKeepDays);
    form.testResultsDir = Text(m_resultsDir);
    form.archive = Checked(m_archive);
    form.executionPath = Text(m_executionPath);
    form.rspecCommand = Text(m_rspecCommand);
    form.cucumberCommand = Text(m_cucumberCommand);
    form.mochaJsCommand = Text(m_mochaCommand);
    form.pytestCommand = Text(m_pytestCommand);
    form.npxCommand = Text(m_npxCommand);
    for (const CommandRow& row : m_commands) {
        CommandRowForm command;
        command.appSelection = row.app ? row.app->GetSelection() : wxNOT_FOUND;
        if (command.appSelection >= 0)
            command.appSelectionText = row.app->GetString(command.appSelection).utf8_string();
        command.command = Text(row.command);
        command.enabled = Checked(row.enabled);
        command.runInBackground = Checked(row.runInBackground);
        command.runBeforeEachTest = Checked(row.runBeforeEachTest);
        form.commands.push_back(command);
    }
    if (m_envList) form.envRows = m_envList->StoredRows();
    form.headless = Checked(m_headless);
    form.tempDirectory = Text(m_tempDir);
    return form;
}

bool SettingsPanel::HasUnappliedChanges() const {
    // A page never shown has no edits.
    return IsBuilt() && !SameSettingsForm(ReadForm(), m_appliedForm);
}

bool SettingsPanel::Apply() {
    EnsureBuilt();
    SettingsCheck check = CheckSettingsForm(Text(m_serverUrl), Text(m_agentName), Text(m_resultsDir));
    if (check.correctedResultsDir) SetText(m_resultsDir, *check.correctedResultsDir);
    for (const std::string& message : CheckRunLimitFields(m_testTimeout ? Text(m_testTimeout) : "3600",
                                                          m_killGrace ? Text(m_killGrace) : "10"))
        check.messages.push_back(message);
    const SettingsForm form = ReadForm();
    for (const std::string& message : CheckRetentionFields(form.logMaxMb, form.archiveMaxMb, form.archiveKeepDays))
        check.messages.push_back(message);
    // What would be saved, checked whole before anything changes: the running agent, the
    // Dashboard and the file all keep the old values when any of it is refused.
    AgentSettings candidate = Config().Settings();
    ApplySettingsForm(form, candidate);
    if (check.messages.empty()) {
        for (const std::string& message : ControlCharacterProblems(candidate)) check.messages.push_back(message);
    }
    if (check.messages.empty()) {
        const std::string folder = ResultsFolderProblem(candidate.test_results_dir);
        if (!folder.empty()) check.messages.push_back(folder);
    }
    if (!check.messages.empty()) {
        m_savedShown = false;
        wxMessageDialog box(this, wxString::FromUTF8(JoinMessages(check.messages)),
                            _("Tandrel Agent Configuration Error"), wxOK | wxICON_EXCLAMATION | wxCENTRE);
        box.ShowModal();
        return false;
    }

    const AgentSettings before = Config().Settings();
    static_cast<AgentSettings&>(Config()) = candidate;
    std::string saveError;
    if (!m_frame->SaveSettings(&saveError)) {
        // The form keeps what was typed; the agent keeps running on what the file says.
        static_cast<AgentSettings&>(Config()) = before;
        ReportFailedSave(saveError);
        return false;
    }
    // Found on the PATH that was: a changed PATH is looked at again by the next sample run.
    if (candidate.execution_path != before.execution_path) m_frameworks->ForgetDetection();
    if (DashboardPanel* dashboard = m_frame->Dashboard())
        if (dashboard->AgentNameLabel())
            dashboard->AgentNameLabel()->SetLabel(wxString::FromUTF8(Config().name));
    m_frame->RefreshDashboard();
    // The fields show what was saved: a trimmed URL, a name without its blanks.
    const std::string nameNote = AgentNameChangeNote(form.agentName);
    SetText(m_serverUrl, Config().url);
    SetText(m_agentName, Config().name);
    if (!nameNote.empty()) m_frame->AppendLog("INFO", nameNote);
    // Only a change of the box touches the entry: one the user made or edited by hand stays.
    std::string autostartError;
    if (m_startOnLogin && Checked(m_startOnLogin) != IsAutostartEnabled() &&
        !SetAutostart(Checked(m_startOnLogin), wxStandardPaths::Get().GetExecutablePath().utf8_string(),
                      AutostartConfigDirArgument(GetConfigDir()), &autostartError)) {
        wxLogError("%s", wxString::FromUTF8(autostartError));
        m_frame->SetStatusText(autostartError);
        m_savedShown = false;
    } else {
        m_frame->SetStatusText(_("Setting saved.").utf8_string() + (nameNote.empty() ? "" : " " + nameNote));
        m_savedShown = true;
    }
    if (TestOutputPanel* testOutput = m_frame->TestOutput())
        testOutput->FillApplications(Config().ApplicationNames());
    WarnAboutFilledResultsFolder();

    wxAuiNotebook* book = m_frame->PageBook();
    const int count = static_cast<int>(book->GetPageCount());
    const int selected = book->GetSelection();
    if (count > 0) book->SetSelection(selected > 0 ? selected - 1 : count - 1);
    m_appliedForm = ReadForm();
    return true;
}

// Said everywhere a person may look: the box now, the status bar and the Log page afterwards,
// the activity log for whoever reads it later.
void SettingsPanel::ReportFailedSave(const std::string& why) {
    const std::string path = GetConfigFilePath();
    const std::string text = wxString::Format(_("The settings were not saved to %s: %s"), wxString::FromUTF8(path),
                                              wxString::FromUTF8(why))
                                 .utf8_string();
    m_savedShown = false;
    m_frame->SetStatusText(_("Settings not saved, see the Log page").utf8_string());
    m_frame->AppendLog("ERROR", text);
    wxLogError("%s", wxString::FromUTF8(text));
    wxMessageDialog box(this, wxString::FromUTF8(text), _("Tandrel Agent Configuration Error"),
                        wxOK | wxICON_ERROR | wxCENTRE);
    box.ShowModal();
}

// "Setting saved." speaks of the page as it was applied; after the next edit it no longer does.
void SettingsPanel::OnAnyEdit(wxCommandEvent& event) {
    event.Skip();
    if (!m_savedShown) return;
    m_savedShown = false;
    m_frame->SetStatusText(std::string());
}

void SettingsPanel::OnApply(wxCommandEvent&) { Apply(); }

// The agent leaves files it finds in the results folder alone, but tests write there too: the
// user should know before trusting a folder of their own to it.
void SettingsPanel::WarnAboutFilledResultsFolder() {
    const std::string folder = m_frame->Cycle().Settings().test_results_dir;
    if (ResultsFolderGuard::ForeignEntries(folder).empty()) return;
    wxMessageDialog box(this,
                        wxString::Format(_("The test results folder %s is not empty. The agent leaves the files "
                                           "that are already there alone, but tests write into this folder; an "
                                           "empty folder of its own is safer."),
                                         wxString::FromUTF8(folder)),
                        _("Test results folder"), wxOK | wxICON_WARNING | wxCENTRE);
    box.ShowModal();
}

// ---- the General tab --------------------------------------------------------------------

void SettingsPanel::OnServerUrlChanged(wxCommandEvent& event) {
    event.Skip();
    if (m_serverLink && m_serverUrl) m_serverLink->SetURL(m_serverUrl->GetValue());
}

void SettingsPanel::OnServerLink(wxHyperlinkEvent& event) {
    if (m_serverLink && m_serverUrl) m_serverLink->SetURL(m_serverUrl->GetValue());
    // Left unhandled, the link opens its URL in the browser.
    event.Skip();
}

// The running agent sees the browser at once; the file gets it with the next Apply.
void SettingsPanel::OnBrowser(wxCommandEvent& event) {
    for (size_t i = 0; i < m_browsers.size(); ++i) {
        if (event.GetEventObject() != m_browsers[i]) continue;
        Config().browser = kBrowserNames[i];
        m_frame->Cycle().ApplySettings(Config().Settings());
    }
}

// ---- the Commands tab -------------------------------------------------------------------

void SettingsPanel::OnEnabledBox(wxCommandEvent& event) {
    for (const CommandRow& row : m_commands)
        if (event.GetEventObject() == row.enabled && row.command) row.command->Enable(event.IsChecked());
}

void SettingsPanel::PlaceCommand(const std::string& command) {
    for (size_t i = 0; i < kQuickActionRows && i < m_commands.size(); ++i) {
        wxTextCtrl* field = m_commands[i].command;
        if (field && field->GetValue().empty()) {
            SetText(field, command);
            return;
        }
    }
}

// The links' URLs are placeholders: handling the event keeps them from being opened.
void SettingsPanel::OnQuickAction(wxHyperlinkEvent& event) {
    for (size_t i = 0; i < m_quickActions.size(); ++i)
        if (event.GetEventObject() == m_quickActions[i])
            for (const char* command : kQuickActionCommands[i]) PlaceCommand(command);
}

// ---- the Environment tab ----------------------------------------------------------------

void SettingsPanel::AddEnvRow(const std::string& app, const std::string& name, const std::string& value) {
    if (m_envList) m_envList->AddRow(app, name, value);
}

void SettingsPanel::UpdateEnvRow(unsigned long row, const std::string& app, const std::string& name,
                                 const std::string& value) {
    if (m_envList) m_envList->UpdateRow(row, app, name, value);
}

void SettingsPanel::OnNewEnv(wxCommandEvent&) {
    (new EnvVarDialog(this, m_resources, _("Add Environment Variable"), 0, {}, {}, {},
                      m_envList ? m_envList->ApplicationNames() : std::vector<std::string>{}))
        ->Open();
}

void SettingsPanel::OnDeleteEnv(wxCommandEvent&) {
    if (m_envList) m_envList->DeleteSelectedRow();
}

void SettingsPanel::OnEnvActivated(wxListEvent&) {
    if (!m_envList) return;
    long row = m_envList->FirstSelectedRow();
    if (row < 0) return;
    EnvRowCells cells = m_envList->RowText(row);
    (new EnvVarDialog(this, m_resources, _("Edit Environment Variable"), m_envList->IdOfRow(row), cells.app,
                      cells.name, cells.value, m_envList->ApplicationNames()))
        ->Open();
}

// GTK measures the controls of a tab that has never been shown with the default font, not the
// one they are drawn with, so their labels come out clipped. Measure them again the first time
// their tab appears.
void SettingsPanel::OnSettingsTabChanged(wxBookCtrlEvent& event) {
    event.Skip();
    if (event.GetEventObject() != m_tabs) return;
    int selected = event.GetSelection();
    if (selected < 0 || static_cast<size_t>(selected) >= m_tabs->GetPageCount()) return;
    if (m_tabMeasured.size() < m_tabs->GetPageCount()) m_tabMeasured.resize(m_tabs->GetPageCount(), false);
    if (m_tabMeasured[selected]) return;
    m_tabMeasured[selected] = true;

    wxWindow* tab = m_tabs->GetPage(selected);
    InvalidateBestSizes(tab);
    tab->Layout();
    if (auto* scrolled = dynamic_cast<wxScrolledWindow*>(tab)) scrolled->FitInside();
    // Once the toolkit has given the tab its place (its size lags behind the selection).
    CallAfter([this, tab] { MakeRoomForTab(tab); });
}

// The window was sized from measurements taken before this tab was first drawn; when the tab,
// measured now, needs more room, the window grows (as far as the screen allows) rather than
// leaving the tab's last rows behind its scroll bar.
void SettingsPanel::MakeRoomForTab(wxWindow* tab) {
    if (!tab->GetSizer()) return;
    const wxSize need = tab->GetSizer()->CalcMin();
    // A tab shown for the first time may not have its size yet; all tabs get the same room.
    wxSize have = tab->GetClientSize();
    for (size_t i = 0; i < m_tabs->GetPageCount(); ++i) have.IncTo(m_tabs->GetPage(i)->GetClientSize());
    const wxSize grow(std::max(0, need.GetWidth() - have.GetWidth()), std::max(0, need.GetHeight() - have.GetHeight()));
    if (grow == wxSize(0, 0)) return;
    wxSize size = m_frame->GetSize() + grow;
    const wxRect screen = wxGetClientDisplayRect();
    size.DecTo(screen.GetSize());
    if (size == m_frame->GetSize()) return;
    wxSize minimum = m_frame->GetMinSize();
    minimum.IncTo(size);
    m_frame->SetMinSize(minimum);
    m_frame->SetSize(size);
    m_frame->Layout();
}
