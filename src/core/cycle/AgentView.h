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
    // Results kept in the outbox until the server can be reached; 0 hides the notice.
    virtual void SetOutboxCount(int count) { (void)count; }

    // Dashboard
    virtual void SetServerLabelColour(ServerLabelColour colour) = 0;
    virtual void RefreshDashboard() = 0;
    virtual void SetBuild(int64_t buildId) = 0;
    virtual void SetTest(const std::string& specFile) = 0;
    virtual void ClearStats() = 0;
    virtual void AddStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                             bool passed, const std::string& duration) = 0;
    // A test ended by its time limit or a stop is never "OK": the row gives the reason instead.
    // tests and failed come from the result the test left, 0 without one.
    virtual void AddEndedStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                                  const std::string& duration, const std::string& reason) {
        (void)reason;
        AddStatsRow(when, specFile, tests, failed, false, duration);
    }

    // Log page
    virtual void AppendLog(const std::string& level, const std::string& text) = 0;

    // Test Output page
    virtual void AppendTestOutput(const std::string& text, const std::string& errorText) = 0;
    virtual void EnableRunButton(bool enable) = 0;

    // The agent was asked to quit (a stop signal, once the running test is handled): the window
    // closes cleanly, a console run stops its threads and leaves its loop.
    virtual void RequestQuit() {}
};
