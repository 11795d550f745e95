/*
 * Connects the controls of a page to the view that holds the output text and to the cycle that
 * runs tests. Output comes in through the append and live methods, which build the page on demand
 * and hand the text on, so the panel keeps no copy of it. Application names and the Run state may
 * be set before the controls exist; they are stored and applied when the page is built. Any
 * control can be missing, so each pointer is tested before use. Both ways of starting a run end in
 * the same method, which reads its input back from the fields.
 */
#include "gui/output/TestOutputPanel.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/stattext.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>

#include "core/cycle/BuildCycle.h"
#include "gui/output/OutputView.h"
#include "gui/widgets/XrcLookup.h"

TestOutputPanel::TestOutputPanel(wxWindow* parent, wxXmlResource* resources, const std::vector<std::string>& appNames)
    : LazyPage(parent, resources, "ID_PANEL_TEST_OUTPUT"), m_appNames(appNames) {}

void TestOutputPanel::Build(wxPanel* content) {
    if (!content) return;
    wxXmlResource* resources = Resources();
    m_testFile = FindControl<wxTextCtrl>(this, "ID_TEXT_TEST_FILE");
    m_chooseFile = FindControl<wxButton>(this, "ID_BUTTON_CHOOSE_TEST_FILE");
    m_appChoice = FindControl<wxChoice>(this, "ID_CHOICE_APP_NAME");
    m_run = FindControl<wxButton>(this, "ID_BUTTON_RUN");
    m_clear = FindControl<wxButton>(this, "ID_BUTTON_CLEAR");
    m_save = FindControl<wxButton>(this, "ID_BUTTON_SAVE_OUTPUT");
    // The view is ours (a text control would lay out every line of a large output at once).
    m_output = new OutputView(this, XRCID("ID_TEXT_OUTPUT"));
    // The view takes the place reserved for it in the resource. Without that place it is deleted
    // and the pointer set to null, which the append, save and clear methods take to mean there is
    // no output.
    if (!resources->AttachUnknownControl("ID_TEXT_OUTPUT", m_output, this)) {
        delete m_output;
        m_output = nullptr;
    }
    // The parameter is taken by value, so passing the member that the method then assigns to is
    // harmless.
    FillApplications(m_appNames);
    if (m_chooseFile) m_chooseFile->SetMinSize(wxSize(25, -1));
    if (m_appChoice) m_appChoice->SetMinSize(wxSize(150, -1));
    if (m_run) {
        m_run->SetLabel(_("Run Test"));
        // Stop sits beside Run: a local run may take up to the test time limit.
        m_stop = new wxButton(m_run->GetParent(), wxID_ANY, _("Stop"));
        m_stop->SetName("ID_BUTTON_STOP_LOCAL_RUN");
        // Run may have been switched off before the page was built, so both buttons start from the
        // stored state, always opposite to each other.
        m_stop->Enable(!m_runEnabled);
        m_run->Enable(m_runEnabled);
        if (wxSizer* sizer = m_run->GetContainingSizer()) {
            // Finds Run's position so that Stop can go right after it: with Run at index 2, Stop
            // is inserted at 3.
            size_t index = 0;
            for (wxSizerItem* item : sizer->GetChildren()) {
                if (item->GetWindow() == m_run) break;
                ++index;
            }
            sizer->Insert(index + 1, m_stop, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
        }
        m_stop->Bind(wxEVT_BUTTON, &TestOutputPanel::OnStop, this);
    }
    if (m_clear) m_clear->SetLabel(_("Clear"));
    if (m_save) {
        m_save->SetLabel(_("Save output…"));
        m_savedNote = new wxStaticText(m_save->GetParent(), wxID_ANY, wxString());
        m_savedNote->SetName("ID_STATIC_OUTPUT_SAVED");
        if (wxSizer* sizer = m_save->GetContainingSizer()) {
            size_t index = 0;
            for (wxSizerItem* item : sizer->GetChildren()) {
                if (item->GetWindow() == m_save) break;
                ++index;
            }
            sizer->Insert(index + 1, m_savedNote, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
        }
    }

    if (m_chooseFile) m_chooseFile->Bind(wxEVT_BUTTON, &TestOutputPanel::OnChooseFile, this);
    if (m_run) m_run->Bind(wxEVT_BUTTON, &TestOutputPanel::OnRun, this);
    if (m_clear) m_clear->Bind(wxEVT_BUTTON, &TestOutputPanel::OnClear, this);
    if (m_save) m_save->Bind(wxEVT_BUTTON, &TestOutputPanel::OnSave, this);
    Layout();
}

// The list is stored as given, so a call before the page is built is not lost. Sorting must come
// before unique, which removes only neighbouring duplicates: shop, api, shop becomes api, shop.
// Refilling the choice also drops its current selection.
void TestOutputPanel::FillApplications(std::vector<std::string> appNames) {
    m_appNames = appNames;
    if (!m_appChoice) return;
    std::sort(appNames.begin(), appNames.end());
    appNames.erase(std::unique(appNames.begin(), appNames.end()), appNames.end());
    m_appChoice->Clear();
    for (const auto& name : appNames)
        if (!name.empty()) m_appChoice->Append(wxString::FromUTF8(name));
}

void TestOutputPanel::AppendTestOutput(const std::string& text, const std::string& errorText) {
    EnsureBuilt();
    if (!m_output) return;
    // Room is made before the new text is added; afterwards, the cut could take lines of this very
    // output.
    m_output->MakeRoomForNextOutput();
    m_output->AppendText(text);
    if (!errorText.empty()) {
        m_output->AppendText("\n");
        m_output->AppendText(errorText);
    }
}

void TestOutputPanel::AppendTestOutput(const OutputRange& text, const OutputRange& errors) {
    EnsureBuilt();
    if (!m_output) return;
    m_output->MakeRoomForNextOutput();
    // The view copies a range below 1 << 20 bytes (1 MiB) and shares a larger one, so nothing is
    // turned into a string here.
    m_output->AppendRange(text);
    if (!errors.Empty()) {
        m_output->AppendText("\n");
        m_output->AppendRange(errors);
    }
}

// The source serves only as an identity: the first one shown holds the preview until it is ended
// with the same pointer, and lines from others are ignored meanwhile.
void TestOutputPanel::ShowLiveOutput(const void* source, const OutputRange& lines) {
    EnsureBuilt();
    if (m_output) m_output->ShowLive(source, lines);
}

// Call this before appending the child's final output: it takes the preview off the page and sets
// it aside for reuse; otherwise the same lines would show twice. A page not yet built has no
// preview to end.
void TestOutputPanel::EndLiveOutput(const void* source) {
    if (m_output) m_output->EndLive(source);
}

bool TestOutputPanel::SaveOutput(const std::string& path) { return m_output && m_output->SaveTo(path); }

void TestOutputPanel::EnableRunButton(bool enable) {
    m_runEnabled = enable;
    if (m_run) m_run->Enable(enable);
    if (m_stop) m_stop->Enable(!enable);
}

void TestOutputPanel::OnStop(wxCommandEvent&) {
    if (m_cycle) m_cycle->StopLocalRun();
}

void TestOutputPanel::OnChooseFile(wxCommandEvent&) {
    wxFileDialog dialog(this, _("Select a test file"), "", "", "*", wxFD_OPEN);
    if (dialog.ShowModal() == wxID_OK && m_testFile) m_testFile->SetValue(dialog.GetPath());
}

void TestOutputPanel::OnSave(wxCommandEvent&) {
    // The overwrite question is asked only here; saving by path replaces an existing file without
    // asking.
    wxFileDialog dialog(this, _("Save output"), "", "test-output.txt", "*", wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return;
    SaveOutputAndConfirm(dialog.GetPath().utf8_string());
}

bool TestOutputPanel::SaveOutputAndConfirm(const std::string& path) {
    const wxString shown = wxString::FromUTF8(path);
    if (!SaveOutput(path)) {
        // A note left from an earlier save would contradict the failure.
        if (m_savedNote) m_savedNote->SetLabel(wxString());
        wxMessageBox(wxString::Format(_("Cannot write the file %s."), shown), _("Save output"), wxOK | wxICON_WARNING,
                     this);
        return false;
    }
    if (m_savedNote) {
        const unsigned long lines = m_output ? static_cast<unsigned long>(m_output->LineCount()) : 0;
        m_savedNote->SetLabel(wxString::Format(wxPLURAL("Saved %lu line to %s", "Saved %lu lines to %s", lines), lines,
                                               wxFileName(shown).GetFullName()));
        m_savedNote->SetToolTip(shown);
        Layout();
    }
    return true;
}

void TestOutputPanel::BeginTestOutput(const std::string& specFile) {
    if (specFile.empty()) return;
    EnsureBuilt();
    if (!m_output) return;
    // Making room can change the number of lines, so it comes before the count is read.
    m_output->MakeRoomForNextOutput();
    const size_t lines = m_output->LineCount();
    if (lines > 0 && !m_output->LineIsEmpty(lines - 1)) m_output->AppendText("\n");
    m_output->AppendText("\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80 " + specFile +
                         " \xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\n");
}

void TestOutputPanel::OnRun(wxCommandEvent&) { RunWhatTheFieldsSay(); }

bool TestOutputPanel::RunTestFile(const std::string& path) {
    EnsureBuilt();
    // Checked before the fields are touched, so a refused call leaves them as they were.
    if (m_cycle && m_cycle->LocalRunRunning()) return false;
    if (m_testFile) m_testFile->SetValue(wxString::FromUTF8(path));
    // With nothing selected, the application is passed on as an empty string.
    if (m_appChoice) m_appChoice->SetSelection(wxNOT_FOUND);
    RunWhatTheFieldsSay();
    return true;
}

void TestOutputPanel::RunWhatTheFieldsSay() {
    // Cleared before the run starts, so that none of the new run's output is wiped.
    if (m_output) m_output->Clear();
    std::string file = m_testFile ? m_testFile->GetValue().utf8_string() : std::string();
    std::string app;
    if (m_appChoice && m_appChoice->GetSelection() != wxNOT_FOUND)
        app = m_appChoice->GetStringSelection().utf8_string();
    if (m_cycle) m_cycle->VerifyTest(app, file);
}

void TestOutputPanel::OnClear(wxCommandEvent&) {
    if (m_output) m_output->Clear();
    // The note described output that is no longer on the page.
    if (m_savedNote) m_savedNote->SetLabel(wxString());
    // A local run still going keeps its buttons: Run comes back when it ends.
    if (!m_cycle || !m_cycle->LocalRunRunning()) EnableRunButton(true);
}
