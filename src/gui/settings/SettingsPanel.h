// The Settings page: every user-editable configuration value, written back by Apply; the
// environment-variable list and the quick actions; the Frameworks tab is its own part.
#pragma once


#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/settings/SettingsForm.h"
#include "gui/widgets/LazyPage.h"

class wxBookCtrlEvent;
class wxButton;
class wxCheckBox;
class wxChoice;
class wxHyperlinkCtrl;
class wxHyperlinkEvent;
class wxListEvent;
class wxNotebook;
class wxRadioButton;
class wxSpinCtrl;
class wxStaticText;
class wxTextCtrl;
class wxXmlResource;
class AgentConfig;
class EnvVarList;
class FrameworksTab;
class MainFrame;

class SettingsPanel : public LazyPage {
  public:
    // Made while the main window is still being built, its controls when first shown: the
    // window's size then (the environment list's columns follow it), configuration and font are
    // used to build; the other pages and the build cycle only from the handlers on.
    SettingsPanel(wxWindow* parent, MainFrame* frame, wxXmlResource* resources);
    ~SettingsPanel() override;

    // The size the page needs to show every control of its tallest and widest tab without
    // scrolling (the tabs scroll when the window is made smaller than that). Read from the
    // laid-out page: wxDefaultSize while the toolkit has not given the page and its tabs their
    // sizes yet.
    wxSize FullContentSize();

    // The temporary folder handed to test processes as TEMP (field, else $TEMP, else /tmp).
    const std::string& TempDirectory() const { return m_tempDirectory; }

    // The environment list's operations, also used by the edit dialogs.
    void AddEnvRow(const std::string& app, const std::string& name, const std::string& value);
    // row: the list row's identity (see EnvVarList::RowId).
    void UpdateEnvRow(unsigned long row, const std::string& app, const std::string& name, const std::string& value);
    EnvVarList* EnvList() const { return m_envList; }

    // Puts the command into the first empty command field of rows 1 to 5, if any.
    void PlaceCommand(const std::string& command);

    // True when a field differs from what was last filled in or applied.
    bool HasUnappliedChanges() const;
    // Checks and saves the page as its Apply button does; false when a check refused it.
    bool Apply();

  private:
    struct CommandRow {
        wxChoice* app = nullptr;
        wxTextCtrl* command = nullptr;
        wxCheckBox* enabled = nullptr;
        wxCheckBox* runInBackground = nullptr;
        wxCheckBox* runBeforeEachTest = nullptr;
    };

    void Build(wxPanel* content) override;
    AgentConfig& Config();
    void FindControls();
    void MakeRoomForTab(wxWindow* tab);
    void SetUpControls(int frameWidth);
    void FillApplicationChoices();
    void Fill();
    void BindHandlers();
    SettingsForm ReadForm() const;

    void OnApply(wxCommandEvent& event);
    void ReportFailedSave(const std::string& why);
    void OnAnyEdit(wxCommandEvent& event);
    void WarnAboutFilledResultsFolder();
    void OnServerUrlChanged(wxCommandEvent& event);
    void OnServerLink(wxHyperlinkEvent& event);
    void OnBrowser(wxCommandEvent& event);
    void OnEnabledBox(wxCommandEvent& event);
    void OnQuickAction(wxHyperlinkEvent& event);
    void OnNewEnv(wxCommandEvent& event);
    void OnDeleteEnv(wxCommandEvent& event);
    void OnEnvActivated(wxListEvent& event);
    void OnSettingsTabChanged(wxBookCtrlEvent& event);

    MainFrame* m_frame;
    wxXmlResource* m_resources;
    int m_frameWidth;
    std::string m_tempDirectory;

    wxNotebook* m_tabs = nullptr;
    // Tabs whose controls have been measured again since they were first shown.
    std::vector<bool> m_tabMeasured;

    wxTextCtrl* m_serverUrl = nullptr;
    wxHyperlinkCtrl* m_serverLink = nullptr;
    wxTextCtrl* m_agentName = nullptr;
    wxCheckBox* m_autoStart = nullptr;
    wxCheckBox* m_startOnLogin = nullptr;
    wxCheckBox* m_immediateNextTest = nullptr;
    wxHyperlinkCtrl* m_startOnBootLink = nullptr;
    wxSpinCtrl* m_buildInterval = nullptr;
    wxSpinCtrl* m_idleInterval = nullptr;
    wxTextCtrl* m_testTimeout = nullptr;
    wxTextCtrl* m_killGrace = nullptr;
    wxTextCtrl* m_logMaxMb = nullptr;
    wxTextCtrl* m_archiveMaxMb = nullptr;
    wxTextCtrl* m_archiveKeepDays = nullptr;
    // The status bar says "Setting saved." for the page as it is now.
    bool m_savedShown = false;
    wxTextCtrl* m_resultsDir = nullptr;
    wxCheckBox* m_archive = nullptr;
    wxTextCtrl* m_executionPath = nullptr;
    wxTextCtrl* m_tempDir = nullptr;
    wxStaticText* m_tempLabel = nullptr;
    wxStaticText* m_tempHint = nullptr;
    std::array<wxRadioButton*, 5> m_browsers{};  // chrome, firefox, safari, ie, edge
    wxCheckBox* m_headless = nullptr;
    std::array<CommandRow, 6> m_commands;
    wxTextCtrl* m_rspecCommand = nullptr;
    wxTextCtrl* m_cucumberCommand = nullptr;
    wxTextCtrl* m_mochaCommand = nullptr;
    wxTextCtrl* m_pytestCommand = nullptr;
    wxTextCtrl* m_npxCommand = nullptr;
    std::array<wxHyperlinkCtrl*, 4> m_quickActions{};  // git pull, close Chrome, Firefox, IE
    wxButton* m_newEnv = nullptr;
    wxButton* m_deleteEnv = nullptr;
    wxButton* m_apply = nullptr;
    EnvVarList* m_envList = nullptr;
    std::unique_ptr<FrameworksTab> m_frameworks;
    // The page as last filled in or applied, to tell unapplied edits.
    SettingsForm m_appliedForm;
};
