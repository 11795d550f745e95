// The build cycle without a window, as the headless benchmarks run it: a console wx application,
// a view that keeps what a user would have seen, and the agent settings they use.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/config/AgentConfig.h"
#include "core/cycle/view/AgentView.h"

namespace bench {

// Starts a console wx application for the lifetime of the object. wx logging (the agent's
// activity log) goes to logPath; a failed wx assertion is printed to standard error.
class ConsoleApp {
  public:
    ConsoleApp(int argc, char** argv, const std::string& logPath);
    ~ConsoleApp();
    ConsoleApp(const ConsoleApp&) = delete;
    ConsoleApp& operator=(const ConsoleApp&) = delete;
};

// Runs the event loop until pred() holds or the timeout passes; returns pred(). When maxGapMs is
// given it receives the longest time between two ticks of a 50 ms timer on the loop: the longest
// stall of the agent's main thread meanwhile, to within 50 ms.
bool RunLoopUntil(const std::function<bool()>& pred, int timeoutMs, double* maxGapMs = nullptr);

// Keeps the Test Output page's text (as the window would) and the log page's lines; the rest is
// only counted.
class KeepingView : public AgentView {
  public:
    std::string testOutput;
    std::vector<std::pair<std::string, std::string>> logLines;
    size_t statsRows = 0;

    void SetStatusText(const std::string&) override {}
    void SetOnline(bool) override {}
    void CheckOnline() override {}
    void SetServerLabelColour(ServerLabelColour) override {}
    void RefreshDashboard() override {}
    void SetBuild(int64_t) override {}
    void SetTest(const std::string&) override {}
    void ClearStats() override { statsRows = 0; }
    void AddStatsRow(const std::string&, const std::string&, int, int, bool, const std::string&) override {
        ++statsRows;
    }
    void AppendLog(const std::string& level, const std::string& text) override {
        logLines.emplace_back(level, text);
    }
    void AppendTestOutput(const std::string& text, const std::string& errorText) override {
        testOutput += text;
        if (!errorText.empty()) testOutput += "\n" + errorText;
    }
    void EnableRunButton(bool) override {}

    size_t CountLog(const std::string& level, const std::string& text) const;
};

// Settings of an agent that supports application "shop", finds its test tools in toolsDir first
// and keeps results in resultsDir (no archive, no pre-build commands).
AgentSettings BenchSettings(const std::string& url, const std::string& toolsDir,
                            const std::string& resultsDir, int buildCheckIntervalS, int idleCheckIntervalS);

}  // namespace bench
