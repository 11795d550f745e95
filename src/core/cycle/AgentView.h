// What the user sees of the build cycle. The main window implements it over its pages; tests
// implement it with a recorder. Every call happens on the GUI thread.
#pragma once

#include <cstdint>
#include <string>

enum class ServerLabelColour { Default, Green, DarkRed };

class AgentView {
public:
    virtual ~AgentView() = default;

    // Status bar
    virtual void SetStatusText(const std::string& text) = 0;
    virtual void SetOnline(bool online) = 0;
    virtual void CheckOnline() = 0;

    // Dashboard
    virtual void SetServerLabelColour(ServerLabelColour colour) = 0;
    virtual void RefreshDashboard() = 0;
    virtual void SetBuild(int64_t buildId) = 0;
    virtual void SetTest(const std::string& specFile) = 0;
    virtual void ClearStats() = 0;
    virtual void AddStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                             bool passed, const std::string& duration) = 0;

    // Log page
    virtual void AppendLog(const std::string& level, const std::string& text) = 0;

    // Test Output page
    virtual void AppendTestOutput(const std::string& text, const std::string& errorText) = 0;
    virtual void EnableRunButton(bool enable) = 0;
};
