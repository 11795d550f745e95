// The Settings page's Frameworks tab: one row per detectable tool (made from the tool list, so a
// new framework brings its row), Detect with its legend, "Check PATH" and "Run a sample test".
#pragma once

#include <string>
#include <vector>

#include "core/settings/ToolDetection.h"

class wxButton;
class wxCommandEvent;
class wxHyperlinkCtrl;
class wxHyperlinkEvent;
class wxNotebook;
class wxStaticText;
class wxTextCtrl;
class wxWindow;
class MainFrame;

class FrameworksTab {
  public:
    // page: the Settings page holding the tab's controls; tabs: its notebook ("Check PATH" turns
    // it); tempDirectory: the page's TEMP for test processes, read at each use.
    FrameworksTab(wxWindow* page, MainFrame* frame, wxNotebook* tabs, const std::string& tempDirectory);
    FrameworksTab(const FrameworksTab&) = delete;
    FrameworksTab& operator=(const FrameworksTab&) = delete;

    // Labels, sizes and links, once the page's controls exist.
    void SetUp();
    void BindHandlers();
    // Fields of the tab the dark appearance recolours.
    wxHyperlinkCtrl* CheckPathLink() const { return m_checkPathLink; }
    // A changed PATH makes what Detect found stale for the next sample run.
    void ForgetDetection() { m_detected.clear(); }

    void Detect();
    void RunSampleTest();

  private:
    struct ToolControls {
        wxStaticText* version = nullptr;
        wxTextCtrl* path = nullptr;
    };

    void MakeToolRows();
    void SizeVersionColumn();
    void OnCheckPath(wxHyperlinkEvent& event);
    void OnRunSampleTest(wxHyperlinkEvent& event);

    wxWindow* m_page;
    MainFrame* m_frame;
    wxNotebook* m_tabs;
    const std::string& m_tempDirectory;
    bool m_detecting = false;
    // What the last Detect found (empty before one ran), for "Run a sample test".
    std::vector<ToolDetectionResult> m_detected;
    std::vector<ToolControls> m_tools;  // in detection order
    wxButton* m_detect = nullptr;
    wxHyperlinkCtrl* m_checkPathLink = nullptr;
    wxHyperlinkCtrl* m_runSampleLink = nullptr;
    wxHyperlinkCtrl* m_frameworkHelpLink = nullptr;
};
