/*
 * Loads the Settings page from its XRC resource and copies the configuration into the controls.
 * The constructor fills the controls once, then starts listening for tab changes, which trigger a
 * new layout the first time each tab is selected. Controls are found by name, and one that is not
 * found is skipped, so a resource without it still loads. Data flows one way here: nothing in this
 * code writes back to the settings.
 */
#include "gui/SettingsPanel.h"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/hyperlink.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include <cstdlib>

#include "core/AgentConfig.h"
#include "gui/XrcLookup.h"

namespace {

void SetText(wxWindow* page, const char* name, const std::string& value) {
    // ChangeValue, unlike SetValue, sends no text event, so filling the page does not look like
    // typing by the user.
    if (auto* field = FindControl<wxTextCtrl>(page, name)) field->ChangeValue(wxString::FromUTF8(value));
}

void SetCheck(wxWindow* page, const char* name, bool value) {
    if (auto* box = FindControl<wxCheckBox>(page, name)) box->SetValue(value);
}

// Recurses through all descendants, since nested controls cache their best sizes too and a layout
// would reuse the old values.
void InvalidateBestSizes(wxWindow* window) {
    for (wxWindow* child : window->GetChildren()) {
        child->InvalidateBestSize();
        InvalidateBestSizes(child);
    }
}

}  // namespace

SettingsPanel::SettingsPanel(wxWindow* parent, wxXmlResource* resources, const AgentSettings& settings) {
    if (!resources->LoadPanel(this, parent, "ID_PANEL_SETTINGS")) {
        // Without the resource the panel is still created, as an empty window. Fill does not run
        // then, so TempDirectory() stays empty and no tab handler is bound.
        Create(parent);
        return;
    }
    Fill(settings);

    m_tabs = FindControl<wxNotebook>(this, "ID_NOTEBOOK_SETTINGS");
    if (m_tabs) {
        // The tab shown at the start counts as unmeasured too; it is handled when the user comes
        // back to it.
        m_tabMeasured.assign(m_tabs->GetPageCount(), false);
        m_tabs->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, &SettingsPanel::OnSettingsTabChanged, this);
    }
}

// GTK measures the controls of a tab that has never been shown with the default font, not the
// one they are drawn with, so their labels come out clipped. Measure them again the first time
// their tab appears.
void SettingsPanel::OnSettingsTabChanged(wxBookCtrlEvent& event) {
    event.Skip();
    // Book events travel up to parent windows, so one from a notebook nested in a tab could arrive
    // here with an index that means nothing for m_tabs.
    if (event.GetEventObject() != m_tabs) return;
    int selected = event.GetSelection();
    // The negative test comes first: -1, no selection, would become a huge number in the cast.
    if (selected < 0 || static_cast<size_t>(selected) >= m_tabs->GetPageCount()) return;
    if (m_tabMeasured.size() < m_tabs->GetPageCount()) m_tabMeasured.resize(m_tabs->GetPageCount(), false);
    if (m_tabMeasured[selected]) return;
    m_tabMeasured[selected] = true;

    wxWindow* tab = m_tabs->GetPage(selected);
    InvalidateBestSizes(tab);
    tab->Layout();
    // A scrolled tab also needs its virtual size updated, or its scrollbars would still follow the
    // old control sizes.
    if (auto* scrolled = dynamic_cast<wxScrolledWindow*>(tab)) scrolled->FitInside();
}

void SettingsPanel::Fill(const AgentSettings& s) {
    SetText(this, "ID_TEXT_TANDREL_SERVER_URL", s.url);
    SetText(this, "ID_TEXT_AGENT_NAME", s.name);
    SetCheck(this, "ID_CHECKBOX_AUTO_START", s.start_on_launch);
    if (auto* spin = FindControl<wxSpinCtrl>(this, "ID_SPIN_BUILD_CHECK_INTERVAL")) spin->SetValue(s.build_check_interval);
    if (auto* spin = FindControl<wxSpinCtrl>(this, "ID_SPIN_IDLE_CHECK_INTERVAL")) spin->SetValue(s.idle_check_interval);
    std::string results = s.test_results_dir;
    // Empty or all-blank text gets the default folder; any other value is shown as it stands,
    // outer spaces included.
    if (results.find_last_not_of(" \t\r\n") == std::string::npos) results = "~/.tandrel/agent-test-results";
    SetText(this, "ID_TEXT_TEST_RESULTS_DIR", results);
    SetCheck(this, "ID_CHECKBOX_ARCHIVE_RESULTS", s.archive);
    SetText(this, "ID_TEXT_EXECUTION_PATH", s.execution_path);
    const std::pair<const char*, const std::string*> tools[] = {{"ID_TEXT_RSPEC_COMMAND", &s.rspec_command},
                                                                {"ID_TEXT_CUCUMBER_COMMAND", &s.cucumber_command},
                                                                {"ID_TEXT_MOCHA_JS_COMMAND", &s.mocha_js_command},
                                                                {"ID_TEXT_PYTEST_COMMAND", &s.pytest_command}};
    // A command shorter than two characters is not shown, and the field keeps the text the
    // resource gave it.
    for (const auto& [name, value] : tools)
        if (value->size() >= 2) SetText(this, name, *value);

    // Chrome is the fallback for an empty or unknown browser. The match is exact, so "Firefox"
    // with a capital also selects Chrome.
    const char* radio = "ID_RADIO_BROWSER_CHROME";
    if (s.browser == "firefox") radio = "ID_RADIO_BROWSER_FIREFOX";
    if (s.browser == "safari") radio = "ID_RADIO_BROWSER_SAFARI";
    if (s.browser == "edge") radio = "ID_RADIO_BROWSER_EDGE";
    if (auto* button = FindControl<wxRadioButton>(this, radio)) button->SetValue(true);
    if (auto* ie = FindControl<wxRadioButton>(this, "ID_RADIO_BROWSER_IE")) ie->Hide();
    SetCheck(this, "ID_CHECKBOX_BROWSER_HEADLESS", s.headless);

    // The page has six rows: of eight commands the last two are not shown, and with two commands
    // rows 3 to 6 stay as the resource made them. Control names count from 1, so row 0 fills
    // "ID_TEXT_COMMAND_1".
    for (size_t row = 0; row < 6 && row < s.pre_build_commands.size(); ++row) {
        const PreBuildCommand& command = s.pre_build_commands[row];
        std::string n = std::to_string(row + 1);
        if (auto* choice = FindControl<wxChoice>(this, ("ID_CHOICE_APP_NAME_" + n).c_str())) {
            choice->Clear();
            choice->Append(" - All Apps - ");
            for (const auto& app : s.ApplicationNames()) choice->Append(wxString::FromUTF8(app));
            if (command.app_name.empty())
                choice->SetSelection(0);
            else
                choice->SetStringSelection(wxString::FromUTF8(command.app_name));
        }
        // An enabled command without text stays ticked and editable in the first row only; in a
        // later row it is shown unticked with its field disabled.
        bool enabled = command.enabled && (row == 0 || !command.command.empty());
        if (auto* field = FindControl<wxTextCtrl>(this, ("ID_TEXT_COMMAND_" + n).c_str())) {
            field->ChangeValue(wxString::FromUTF8(command.command));
            field->Enable(enabled);
        }
        SetCheck(this, ("ID_CHECKBOX_ENABLED_" + n).c_str(), enabled);
        SetCheck(this, ("ID_CHECKBOX_RUN_IN_BACKGROUND_" + n).c_str(), command.run_in_background);
        SetCheck(this, ("ID_CHECKBOX_RUN_BEFORE_TEST_" + n).c_str(), command.run_before_each_test_script);
    }

    m_tempDirectory = s.temp_directory;
    // A TEMP that is set but empty counts as unset. The result is kept in the member as well as
    // the field, so TempDirectory() returns what the page first showed.
    if (m_tempDirectory.empty()) {
        const char* temp = std::getenv("TEMP");
        m_tempDirectory = (temp && *temp) ? temp : "/tmp";
    }
    SetText(this, "ID_TEXT_TEMP_ENV_VAR", m_tempDirectory);
    if (auto* link = FindControl<wxHyperlinkCtrl>(this, "ID_TANDREL_LINK")) link->SetURL(wxString::FromUTF8(s.url));
}
