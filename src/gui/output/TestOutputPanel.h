// The Test Output page: run one test script locally, and see the output of tests and commands.
#pragma once

#include <string>
#include <vector>

#include "gui/widgets/LazyPage.h"

class wxButton;
class wxChoice;
class wxStaticText;
class wxTextCtrl;
class wxXmlResource;
class BuildCycle;
class OutputView;
struct OutputRange;

// Built when first shown or when the first output arrives for it (the output view holds the text).
class TestOutputPanel : public LazyPage {
public:
    TestOutputPanel(wxWindow* parent, wxXmlResource* resources, const std::vector<std::string>& appNames);

    void AttachCycle(BuildCycle* cycle) { m_cycle = cycle; }
    // Distinct application names, shown sorted.
    void FillApplications(std::vector<std::string> appNames);
    void AppendTestOutput(const std::string& text, const std::string& errorText);
    void AppendTestOutput(const OutputRange& text, const OutputRange& errors);
    void ShowLiveOutput(const void* source, const OutputRange& lines);
    void EndLiveOutput(const void* source);
    // Writes the whole output to the file; false when that failed.
    bool SaveOutput(const std::string& path);
    // Saves as "Save output…" does once a file was chosen: a line beside the button confirms
    // it, a box says why it failed.
    bool SaveOutputAndConfirm(const std::string& path);
    // A line naming the build test whose output follows, so that one test's output is told
    // from the next.
    void BeginTestOutput(const std::string& specFile);
    wxStaticText* SavedNote() const { return m_savedNote; }
    void EnableRunButton(bool enable);
    // Puts the file into the test file field and runs it as Run Test does, for no particular
    // application; false (and nothing changed) while a local run is still going.
    bool RunTestFile(const std::string& path);

    wxTextCtrl* TestFileField() const { return m_testFile; }
    wxChoice* AppChoice() const { return m_appChoice; }
    wxButton* RunButton() const { return m_run; }
    wxButton* StopButton() const { return m_stop; }
    wxButton* ClearButton() const { return m_clear; }
    wxButton* SaveButton() const { return m_save; }
    OutputView* Output() const { return m_output; }

private:
    void Build(wxPanel* content) override;
    void OnChooseFile(wxCommandEvent& event);
    void OnRun(wxCommandEvent& event);
    void RunWhatTheFieldsSay();
    void OnStop(wxCommandEvent& event);
    void OnClear(wxCommandEvent& event);
    void OnSave(wxCommandEvent& event);

    BuildCycle* m_cycle = nullptr;
    // What the controls show once built.
    std::vector<std::string> m_appNames;
    bool m_runEnabled = true;
    wxTextCtrl* m_testFile = nullptr;
    wxButton* m_chooseFile = nullptr;
    wxChoice* m_appChoice = nullptr;
    wxButton* m_run = nullptr;
    wxButton* m_stop = nullptr;
    wxButton* m_clear = nullptr;
    wxButton* m_save = nullptr;
    OutputView* m_output = nullptr;
    wxStaticText* m_savedNote = nullptr;
};
