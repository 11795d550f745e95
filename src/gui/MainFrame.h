// The agent's only window: status bar, the five pages, and the view of the build cycle.
#pragma once

#include <wx/frame.h>

#include <functional>
#include <memory>
#include <string>

#include "core/cycle/view/AgentView.h"
#include "core/cycle/view/StatusPublisher.h"

class wxAuiNotebook;
class wxXmlResource;
class AgentConfig;
class BuildCycle;
class MyStatusBar;
class DashboardPanel;
class SettingsPanel;
class TestOutputPanel;
class LogPanel;
class AboutPanel;

class MainFrame : public wxFrame, public AgentView {
public:
    static constexpr int kStopAfterTestId = 6001;

    // testDisplay: the display the cycle gives its tests (see BuildCycle::Options); may be empty.
    explicit MainFrame(const wxString& title, std::function<std::string()> testDisplay = {});
    ~MainFrame() override;

    void StartWorkerThreads();
    // /healthz and /metrics on `address` (empty: off), as the headless program serves them; false
    // with `error` when the address is refused.
    bool StartStatusEndpoint(const std::string& address, std::string& error);
    std::string StatusEndpointUrl() const { return m_status.Url(); }
    StatusPublisher& StatusEndpoint() { return m_status; }
    // Ends running tests and local runs first (their groups: TERM, kill grace, KILL), then
    // stops the threads and destroys the window.
    void QuitAgent();
    // Writes the settings to the file; only once that worked does the running agent (and the
    // Dashboard) take them. False with the reason in `error` when the file was not written.
    bool SaveSettings(std::string* error = nullptr);
    // SIGTERM/SIGINT, on the loop: the dashboard shows the agent stopping, the cycle does the rest.
    void OnStopSignal();

    // The configuration could not be loaded and the user chose to quit: the window is empty and
    // must be destroyed without being shown.
    bool ConfigRefused() const { return m_configRefused; }

    AgentConfig& Config() { return *m_config; }
    BuildCycle& Cycle() { return *m_cycle; }
    MyStatusBar* StatusBar() const { return m_statusBar; }
    wxAuiNotebook* PageBook() const { return m_pageBook; }
    // The Dashboard is built with the window; the other pages when first shown, or here, when
    // asked for (whoever asks for a page wants its controls).
    DashboardPanel* Dashboard() const { return m_dashboard; }
    SettingsPanel* Settings() const;
    TestOutputPanel* TestOutput() const;
    LogPanel* Log() const;
    AboutPanel* About() const;

    // AgentView
    void SetStatusText(const std::string& text) override;
    void SetOnline(bool online) override;
    void CheckOnline() override;
    void SetOutboxCount(int count) override;
    void SetServerLabelColour(ServerLabelColour colour) override;
    void RefreshDashboard() override;
    void SetBuild(int64_t buildId) override;
    void SetTest(const std::string& specFile) override;
    void ClearStats() override;
    void AddStatsRow(const std::string& when, const std::string& specFile, int tests, int failed, bool passed,
                     const std::string& duration) override;
    void AppendLog(const std::string& level, const std::string& text) override;
    void AppendTestOutput(const std::string& text, const std::string& errorText) override;
    void AppendTestOutputRanges(const OutputRange& text, const OutputRange& errors) override;
    void ShowLiveTestOutput(const void* source, const OutputRange& lines) override;
    void EndLiveTestOutput(const void* source) override;
    void EnableRunButton(bool enable) override;
    void AddEndedStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                          const std::string& duration, const std::string& reason) override;
    void RequestQuit() override;
    // An "Unexpected Error" line on the Log page and the status bar (no modal box: the build
    // goes on); the cycle has recorded the crash and reset itself.
    void ShowUnexpectedError(const std::string& what) override;

private:
    void OnClose(wxCloseEvent& event);
    void OnQuit(wxCommandEvent& event);
    void OnStopAfterTest(wxCommandEvent& event);
    void OnUpdateStopAfterTest(wxUpdateUIEvent& event);
    void FinishQuit();
    void OnAbout(wxCommandEvent& event);
    void OnUserGuide(wxCommandEvent& event);
    bool AskToStartWithDefaults(const std::string& configPath);
    // Unapplied edits on the Settings page: apply, drop or stay. True when quitting may go on.
    bool ConfirmUnappliedSettings();
    void LoadResources();
    void CreatePages();
    void FitToContent();
    // Widens and heightens the window (never shrinks it) to what the tabs and the built pages need.
    void MakeRoomForPages();
    // The Settings page reads its true size only once laid out on screen: measured then, once.
    void MeasureSettingsOnScreen();

    std::unique_ptr<AgentConfig> m_config;
    std::unique_ptr<BuildCycle> m_cycle;
    // Follows the cycle; stopped before the cycle goes.
    StatusPublisher m_status;
    wxXmlResource* m_resources = nullptr;
    MyStatusBar* m_statusBar = nullptr;
    wxAuiNotebook* m_pageBook = nullptr;
    DashboardPanel* m_dashboard = nullptr;
    SettingsPanel* m_settings = nullptr;
    TestOutputPanel* m_testOutput = nullptr;
    LogPanel* m_log = nullptr;
    AboutPanel* m_about = nullptr;
    bool m_pagesFitted = false;
    wxSize m_settingsSize;  // empty until MeasureSettingsOnScreen
    bool m_configRefused = false;
    bool m_quitting = false;
    bool m_finished = false;

    wxDECLARE_EVENT_TABLE();
};
