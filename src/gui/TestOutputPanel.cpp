/*
 * Loads the page from an XRC panel, lets the user choose a script and an application, passes both
 * to the attached cycle and shows the text that comes back. The constructor looks the controls up
 * once and the other methods test each pointer before use, so a missing control costs only its own
 * function. AttachCycle has to come before the first run: until then the Run button clears the
 * output and starts nothing. Text is added through AppendTestOutput, which splits long output into
 * slices.
 */
#include "gui/TestOutputPanel.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/intl.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>

#include "core/config/AppPaths.h"
#include "core/cycle/BuildCycle.h"
#include "gui/XrcLookup.h"

namespace {
// A sample script used while developing the agent, offered when it is present on this machine.
const char* const kSampleScripts[] = {
    "/Users/quennel/work/projects/fernhollow-ui-tests/selenium-webdriver-rspec/spec/01_login_spec.rb",
    "/home/quennel/work/fernhollow-ui-tests/selenium-webdriver-rspec/spec/01_login_spec.rb",
};
}  // namespace

TestOutputPanel::TestOutputPanel(wxWindow* parent, wxXmlResource* resources, const std::vector<std::string>& appNames) {
    // Without the layout, Create still makes a real, empty window for the parent to hold. The
    // control pointers stay null, which turns the other methods into no-ops.
    if (!resources->LoadPanel(this, parent, "ID_PANEL_TEST_OUTPUT")) {
        Create(parent);
        return;
    }
    m_testFile = FindControl<wxTextCtrl>(this, "ID_TEXT_TEST_FILE");
    m_chooseFile = FindControl<wxButton>(this, "ID_BUTTON_CHOOSE_TEST_FILE");
    m_appChoice = FindControl<wxChoice>(this, "ID_CHOICE_APP_NAME");
    m_run = FindControl<wxButton>(this, "ID_BUTTON_RUN");
    m_clear = FindControl<wxButton>(this, "ID_BUTTON_CLEAR");
    m_output = FindControl<wxTextCtrl>(this, "ID_TEXT_OUTPUT");

    if (m_output) m_output->SetFont(wxFont(12, wxFONTFAMILY_TELETYPE, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, "Monaco"));
    FillApplications(appNames);
    if (m_chooseFile) m_chooseFile->SetMinSize(wxSize(25, -1));
    if (m_appChoice) m_appChoice->SetMinSize(wxSize(150, -1));
    if (m_run) m_run->SetLabel(_("Run Test"));
    if (m_clear) m_clear->SetLabel(_("Clear"));

    if (m_testFile) {
        for (const char* sample : kSampleScripts) {
            if (FileExists(sample)) {
                m_testFile->SetValue(sample);
                break;
            }
        }
    }
    if (m_chooseFile) m_chooseFile->Bind(wxEVT_BUTTON, &TestOutputPanel::OnChooseFile, this);
    if (m_run) m_run->Bind(wxEVT_BUTTON, &TestOutputPanel::OnRun, this);
    if (m_clear) m_clear->Bind(wxEVT_BUTTON, &TestOutputPanel::OnClear, this);
    Layout();
}

void TestOutputPanel::FillApplications(std::vector<std::string> appNames) {
    if (!m_appChoice) return;
    // std::unique removes only equal neighbours, so the sort must come first: b, a, b becomes a,
    // b. The list is a by-value copy, so the caller's order is untouched.
    std::sort(appNames.begin(), appNames.end());
    appNames.erase(std::unique(appNames.begin(), appNames.end()), appNames.end());
    m_appChoice->Clear();
    for (const auto& name : appNames)
        if (!name.empty()) m_appChoice->Append(wxString::FromUTF8(name));
}

namespace {

// Large outputs go in slices (the wide-character copy of 50 MB would take 200 MB) with the control
// frozen: otherwise scrolling to the end after each append makes GTK lay out every line at once
// and the window stops answering for many seconds. Frozen, it lays the text out bit by bit.
void AppendInSlices(wxTextCtrl* output, const std::string& text) {
    constexpr size_t kSlice = 1 << 20;
    const bool large = text.size() > kSlice;
    if (large) output->Freeze();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = std::min(text.size(), pos + kSlice);
        if (end < text.size()) {
            // The search starts at the slice's last byte, so a newline there counts. A hit before
            // pos lies in text already appended and is ignored.
            size_t lineEnd = text.rfind('\n', end - 1);
            if (lineEnd != std::string::npos && lineEnd >= pos) {
                end = lineEnd + 1;
            } else {
                // With no newline, step back over UTF-8 continuation bytes so that no character is
                // split. If a three-byte character starts at byte 1048575, cut moves from 1048576
                // to 1048575 and the character opens the next slice. Should cut reach pos, end
                // stays as it was and the loop still advances.
                size_t cut = end;
                while (cut > pos && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
                if (cut > pos) end = cut;
            }
        }
        output->AppendText(wxString::FromUTF8(text.data() + pos, end - pos));
        pos = end;
    }
    if (large) {
        // Keep the caret off the end: scrolling it into view would lay out every line now.
        output->SetInsertionPoint(0);
        output->Thaw();
    }
}

}  // namespace

void TestOutputPanel::AppendTestOutput(const std::string& text, const std::string& errorText) {
    if (!m_output) return;
    AppendInSlices(m_output, text);
    // The leading newline keeps error text off the last line of normal output.
    if (!errorText.empty()) AppendInSlices(m_output, "\n" + errorText);
}

void TestOutputPanel::EnableRunButton(bool enable) {
    if (m_run) m_run->Enable(enable);
}

void TestOutputPanel::OnChooseFile(wxCommandEvent&) {
    wxFileDialog dialog(this, "Select a file", "", "", "*", wxFD_OPEN);
    if (dialog.ShowModal() == wxID_OK && m_testFile) m_testFile->SetValue(dialog.GetPath());
}

void TestOutputPanel::OnRun(wxCommandEvent&) {
    if (m_output) m_output->Clear();
    std::string file = m_testFile ? m_testFile->GetValue().utf8_string() : std::string();
    std::string app;
    // With nothing selected the cycle gets an empty application name.
    if (m_appChoice && m_appChoice->GetSelection() != wxNOT_FOUND)
        app = m_appChoice->GetStringSelection().utf8_string();
    if (m_cycle) m_cycle->VerifyTest(app, file);
}

void TestOutputPanel::OnClear(wxCommandEvent&) {
    if (m_output) m_output->Clear();
    // Clear also enables Run again, whatever disabled it through EnableRunButton.
    EnableRunButton(true);
}
