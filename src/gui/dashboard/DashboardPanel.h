// The Dashboard page: who the agent is, what it does, Start/Stop, and the executed tests.
#pragma once

#include <wx/panel.h>

#include <string>

#include "core/cycle/view/AgentView.h"

class wxAnimationCtrl;
class wxButton;
class wxScrolledWindow;
class wxStaticText;
class wxXmlResource;
class StatsListCtrl;
class BuildCycle;
struct AgentSettings;

class DashboardPanel : public wxPanel {
public:
    DashboardPanel(wxWindow* parent, wxXmlResource* resources, const AgentSettings& settings);

    void AttachCycle(BuildCycle* cycle) { m_cycle = cycle; }
    void ShowAgentInfo(const AgentSettings& settings);
    void StartAction();
    void StopAction();
    // True while the "Stop after this test" button is shown.
    bool StopAfterTestOffered() const;
    // The agent stops after the running test: the page shows it as stopped at once.
    void StopAfterTestAction();
    // Start/Stop shows "Start", the agent name turns red; the cycle is not touched.
    void ShowStopped();
    void SetBuild(int64_t buildId);
    void SetTest(const std::string& text);
    void SetServerLabelColour(ServerLabelColour colour);
    void AddStatsRow(const std::string& when, const std::string& specFile, int tests, int failed, bool passed,
                     const std::string& duration);
    void AddEndedStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                          const std::string& duration, const std::string& reason);
    void ClearStats();

    // Width the page needs to show every column of the list whole.
    int MinimumContentWidth() const;

    // For tests and the main window.
    wxButton* StartStopButton() const { return m_startStop; }
    wxButton* StopAfterTestButton() const { return m_stopAfterTest; }
    wxStaticText* AgentNameLabel() const { return m_agentName; }
    wxStaticText* ServerLabel() const { return m_serverUrl; }
    wxStaticText* BuildLabel() const { return m_build; }
    wxStaticText* TestLabel() const { return m_test; }
    wxAnimationCtrl* Animation() const { return m_animation; }
    StatsListCtrl* Stats() const { return m_stats; }

private:
    void OnStartStop(wxCommandEvent& event);
    void OnStopAfterTest(wxCommandEvent& event);

    BuildCycle* m_cycle = nullptr;
    wxStaticText* m_agentName = nullptr;
    wxStaticText* m_serverUrl = nullptr;
    wxStaticText* m_build = nullptr;
    wxStaticText* m_test = nullptr;
    wxScrolledWindow* m_statsWindow = nullptr;
    wxButton* m_startStop = nullptr;
    wxButton* m_stopAfterTest = nullptr;
    wxAnimationCtrl* m_animation = nullptr;
    StatsListCtrl* m_stats = nullptr;
};
