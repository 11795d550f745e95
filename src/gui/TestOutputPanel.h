// The Test Output page: run one test script locally, and see the output of tests and commands.
#pragma once

#include <wx/panel.h>

#include <string>
#include <vector>

class wxButton;
class wxChoice;
class wxTextCtrl;
class wxXmlResource;
class BuildCycle;

// Holds plain pointers only: wx destroys the controls with their parent window, and the cycle
// belongs to someone else.
class TestOutputPanel : public wxPanel {
public:
    TestOutputPanel(wxWindow* parent, wxXmlResource* resources, const std::vector<std::string>& appNames);

    // The cycle is not owned and must stay alive for as long as Run can be clicked.
    void AttachCycle(BuildCycle* cycle) { m_cycle = cycle; }
    // Distinct application names, shown sorted.
    void FillApplications(std::vector<std::string> appNames);
    // Adds to what is shown and does not clear it; a new run or the Clear button does that.
    void AppendTestOutput(const std::string& text, const std::string& errorText);
    void EnableRunButton(bool enable);

    // These accessors return null when the layout failed to load.
    wxTextCtrl* TestFileField() const { return m_testFile; }
    wxChoice* AppChoice() const { return m_appChoice; }
    wxButton* RunButton() const { return m_run; }
    wxButton* ClearButton() const { return m_clear; }
    wxTextCtrl* Output() const { return m_output; }

private:
    void OnChooseFile(wxCommandEvent& event);
    void OnRun(wxCommandEvent& event);
    void OnClear(wxCommandEvent& event);

    BuildCycle* m_cycle = nullptr;
    wxTextCtrl* m_testFile = nullptr;
    wxButton* m_chooseFile = nullptr;
    wxChoice* m_appChoice = nullptr;
    wxButton* m_run = nullptr;
    wxButton* m_clear = nullptr;
    wxTextCtrl* m_output = nullptr;
};
