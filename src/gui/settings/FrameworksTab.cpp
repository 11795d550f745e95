#include "gui/settings/FrameworksTab.h"

#include <wx/aui/auibook.h>
#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/intl.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <cctype>

#include "core/config/AgentConfig.h"
#include "core/config/HelpGuide.h"
#include "core/settings/SampleTest.h"
#include "gui/MainFrame.h"
#include "gui/output/TestOutputPanel.h"
#include "gui/widgets/XrcLookup.h"

namespace {

const char* const kFrameworkHelpSection = "frameworks";
constexpr int kSettingsTabOfExecutionPath = 3;
constexpr int kTestOutputPage = 2;

// The names the rows' controls are found by; a tool without an entry here uses its id in upper case.
struct ToolControlNames {
    const char* id;
    const char* version;  // ID_STATIC_<version>_VERSION
    const char* path;     // ID_TEXT_<path>_COMMAND
};
const ToolControlNames kToolControlNames[] = {
    {"mocha", "MOCHA", "MOCHA_JS"},
    {"playwright", "NPX", "NPX"},
    {"chromedriver", "CHROME_DRIVER", "CHROME_DRIVER"},
    {"geckodriver", "GECKO_DRIVER", "GECKO_DRIVER"},
    {"msedgedriver", "EDGE_DRIVER", "EDGE_DRIVER"},
};

std::string UpperId(const std::string& id) {
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

std::string VersionLabelName(const std::string& id) {
    for (const ToolControlNames& names : kToolControlNames)
        if (id == names.id) return std::string("ID_STATIC_") + names.version + "_VERSION";
    return "ID_STATIC_" + UpperId(id) + "_VERSION";
}

std::string PathFieldName(const std::string& id) {
    for (const ToolControlNames& names : kToolControlNames)
        if (id == names.id) return std::string("ID_TEXT_") + names.path + "_COMMAND";
    return "ID_TEXT_" + UpperId(id) + "_COMMAND";
}

// What a version label shows for each state: a mark the legend explains, then words.
wxString StateText(const ToolDetectionResult& result) {
    switch (result.state) {
        case ToolState::Found:
            return wxString::FromUTF8("\u2713 " + result.versionLabel);
        case ToolState::Unrecognised:
            return wxString::FromUTF8("? ") + _("version not recognised");
        case ToolState::NotInstalled:
            return wxString::FromUTF8("\u2717 ") + _("not installed");
    }
    return {};
}

wxString StateTip(ToolState state) {
    switch (state) {
        case ToolState::Found:
            return _("Found on the PATH the tests get; this is the version it reported.");
        case ToolState::Unrecognised:
            return _("Found, but its answer held no version this row can read; the answer is on the Test Output "
                     "page.");
        case ToolState::NotInstalled:
            return _("Not found on the PATH the tests get, or its version command failed; the answer is on the "
                     "Test Output page.");
    }
    return {};
}

void SetText(wxTextCtrl* field, const std::string& value) {
    if (field) field->ChangeValue(wxString::FromUTF8(value));
}

// Resets a flag when the scope ends, however it ends.
class FlagScope {
  public:
    explicit FlagScope(bool& flag) : m_flag(flag) { m_flag = true; }
    ~FlagScope() { m_flag = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

  private:
    bool& m_flag;
};

}  // namespace

FrameworksTab::FrameworksTab(wxWindow* page, MainFrame* frame, wxNotebook* tabs, const std::string& tempDirectory)
    : m_page(page), m_frame(frame), m_tabs(tabs), m_tempDirectory(tempDirectory) {
    MakeToolRows();
    m_detect = FindControl<wxButton>(m_page, "ID_BUTTON_DETECT_FRAMEWORKS");
    m_checkPathLink = FindControl<wxHyperlinkCtrl>(m_page, "ID_HYPERLINK_CHECK_PATH");
    m_runSampleLink = FindControl<wxHyperlinkCtrl>(m_page, "ID_HYPERLINK_RUN_SAMPLE_TEST");
    m_frameworkHelpLink = FindControl<wxHyperlinkCtrl>(m_page, "ID_LINK_FRAMEWORK_HELP");
}

void FrameworksTab::SetUp() {
    if (m_detect) {
        // Sized for its busy label as well, which would otherwise be cut while detection runs.
        m_detect->SetLabel(_("Detecting…"));
        const wxSize busy = m_detect->GetBestSize();
        m_detect->SetLabel(_("Detect"));
        m_detect->InvalidateBestSize();
        const wxSize idle = m_detect->GetBestSize();
        m_detect->SetMinSize(wxSize(std::max(busy.GetWidth(), idle.GetWidth()), std::max(busy.GetHeight(), idle.GetHeight())));
    }
    SizeVersionColumn();
    if (auto* legend = FindControl<wxStaticText>(m_page, "ID_STATIC_DETECT_LEGEND"))
        legend->SetToolTip(_("What each tool answered is on the Test Output page."));
    if (m_frameworkHelpLink) m_frameworkHelpLink->SetURL(wxString::FromUTF8(HelpGuideUrl(kFrameworkHelpSection)));
}

void FrameworksTab::BindHandlers() {
    if (m_checkPathLink) m_checkPathLink->Bind(wxEVT_HYPERLINK, &FrameworksTab::OnCheckPath, this);
    if (m_runSampleLink) m_runSampleLink->Bind(wxEVT_HYPERLINK, &FrameworksTab::OnRunSampleTest, this);
    // The help link opens its own URL: nothing to add.
    if (m_detect) m_detect->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Detect(); });
}

// The Frameworks tab's rows come from the tool list (git, the framework table, the browser
// drivers), so that a new framework brings its row with it.
void FrameworksTab::MakeToolRows() {
    auto* panel = FindControl<wxPanel>(m_page, "ID_PANEL_TOOL_ROWS");
    if (!panel) return;
    auto* grid = new wxFlexGridSizer(3, wxSize(10, 0));
    grid->AddGrowableCol(1);
    for (const wxString& caption : {_("Tool"), _("Path"), _("Version")})
        grid->Add(new wxStaticText(panel, wxID_ANY, caption), wxSizerFlags().Bottom());
    for (const ToolInfo& info : DetectableTools()) {
        grid->Add(new wxStaticText(panel, wxID_ANY, wxGetTranslation(wxString::FromUTF8(info.label))),
                  wxSizerFlags().CenterVertical());
        // Named and numbered as resource controls are, so they are found the same way.
        const std::string pathName = PathFieldName(info.id), versionName = VersionLabelName(info.id);
        ToolControls controls;
        controls.path = new wxTextCtrl(panel, wxXmlResource::GetXRCID(pathName), "", wxDefaultPosition,
                                       wxDefaultSize, 0, wxDefaultValidator, pathName);
        grid->Add(controls.path, wxSizerFlags().Expand().CenterVertical());
        controls.version = new wxStaticText(panel, wxXmlResource::GetXRCID(versionName), "", wxDefaultPosition,
                                            wxDefaultSize, wxST_NO_AUTORESIZE | wxALIGN_LEFT, versionName);
        grid->Add(controls.version, wxSizerFlags().CenterVertical());
        m_tools.push_back(controls);
    }
    panel->SetSizer(grid);
}

// Wide enough for the longest thing a version label says, so that no state moves or cuts the
// column, whatever the language.
void FrameworksTab::SizeVersionColumn() {
    int width = 0;
    for (const ToolControls& row : m_tools) {
        if (!row.version) continue;
        for (ToolState state : {ToolState::Found, ToolState::Unrecognised, ToolState::NotInstalled}) {
            ToolDetectionResult sample{state == ToolState::Found ? std::string(kMaxVersionLabelChars, '8') : "", "",
                                       state};
            width = std::max(width, row.version->GetTextExtent(StateText(sample)).GetWidth());
        }
    }
    for (const ToolControls& row : m_tools)
        if (row.version) row.version->SetMinSize(wxSize(width + 4, -1));
}

void FrameworksTab::OnCheckPath(wxHyperlinkEvent&) {
    if (m_tabs && m_tabs->GetPageCount() > kSettingsTabOfExecutionPath)
        m_tabs->SetSelection(kSettingsTabOfExecutionPath);
}

void FrameworksTab::OnRunSampleTest(wxHyperlinkEvent&) {
    wxAuiNotebook* book = m_frame->PageBook();
    if (book && book->GetPageCount() > kTestOutputPage) book->SetSelection(kTestOutputPage);
    RunSampleTest();
}

// Uses what a Detect found; without one, asks only the frameworks a sample exists for (a few
// quick commands, not the whole detection).
void FrameworksTab::RunSampleTest() {
    TestOutputPanel* output = m_frame->TestOutput();
    if (!output) return;
    std::string framework = SampleFrameworkFrom(m_detected);
    if (framework.empty()) {
        wxBusyCursor busy;
        const ExecutionEnv env = ToolDetectionEnv(m_frame->Config().Settings(), m_tempDirectory);
        framework = FindSampleFramework([&env](const std::string& command) { return RunCapturing(command, env); });
    }
    if (framework.empty()) {
        m_frame->AppendTestOutput(
            _("No sample test can run: neither pytest nor RSpec is on the PATH for test processes "
              "(Settings, Environment tab). Install one of them, or add its folder there, and try again.")
                    .utf8_string() +
                "\n",
            "");
        return;
    }
    const WrittenSample sample = WriteSampleTest(framework, m_tempDirectory);
    if (sample.path.empty()) {
        m_frame->AppendTestOutput(
            wxString::Format(_("The sample test could not be written: %s"), wxString::FromUTF8(sample.error))
                    .utf8_string() +
                "\n",
            "");
        return;
    }
    if (!output->RunTestFile(sample.path))
        m_frame->AppendTestOutput(_("A local run is still going: stop it or wait for its end, then try again.")
                                          .utf8_string() +
                                      "\n",
                                  "");
}

// Each command runs to its end before the next; the running command's nested event loop must
// not start a second detection.
void FrameworksTab::Detect() {
    if (m_detecting) return;
    FlagScope detecting(m_detecting);
    wxBusyCursor busy;
    // Eighteen commands take seconds: the button says what is going on and each row shows it is
    // waiting for its answer (the window repaints while a command runs).
    const wxString detectLabel = m_detect ? m_detect->GetLabel() : wxString();
    if (m_detect) {
        m_detect->SetLabel(_("Detecting…"));
        m_detect->Disable();
    }
    for (const ToolControls& row : m_tools)
        if (row.version) row.version->SetLabel(wxString::FromUTF8("…"));
    m_page->Layout();
    m_page->Update();
    struct RestoreButton {
        wxButton* button;
        wxString label;
        ~RestoreButton() {
            if (!button) return;
            button->SetLabel(label);
            button->Enable();
        }
    } restore{m_detect, detectLabel};
    const ExecutionEnv env = ToolDetectionEnv(m_frame->Config().Settings(), m_tempDirectory);
    // The tools' answers follow whatever the page held: they get a heading of their own.
    m_frame->AppendTestOutput(("\n==== " + _("Detect: test tools and browser drivers") + " ====\n").utf8_string(), "");
    std::vector<ToolDetectionResult> results =
        DetectTools([&env](const std::string& command) { return RunCapturing(command, env); },
                    [this](const std::string& text) { m_frame->AppendTestOutput(text, ""); });
    m_detected = results;
    for (size_t i = 0; i < results.size() && i < m_tools.size(); ++i) {
        if (m_tools[i].version) {
            m_tools[i].version->SetLabel(StateText(results[i]));
            m_tools[i].version->SetToolTip(StateTip(results[i].state));
        }
        SetText(m_tools[i].path, results[i].path);
    }
}

// ---- the Environment tab ----------------------------------------------------------------
