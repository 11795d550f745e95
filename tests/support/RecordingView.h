// An AgentView that records exactly what a user would have seen, for headless cycle tests.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/cycle/view/AgentView.h"

// Turns view calls into plain data that a test can read afterwards: texts, flags and rows are
// appended to lists, while bare requests only raise a counter. The lists are histories, so the
// last element is the current state, and the order between calls that go to different lists is not
// kept. The query methods search these histories for exact matches. No lock guards the data, so
// calls and reads must not overlap.
struct StatsRow {
    std::string when, specFile;
    int tests, failed;
    bool passed;
    std::string duration;
};

class RecordingView : public AgentView {
public:
    std::vector<std::string> statusTexts;
    std::vector<bool> onlineReports;
    int checkOnlineCalls = 0;
    std::vector<ServerLabelColour> labelColours;
    int refreshes = 0;
    std::vector<int64_t> builds;
    std::vector<std::string> tests;
    int clears = 0;
    std::vector<StatsRow> rows;
    std::vector<std::pair<std::string, std::string>> logLines;
    std::string testOutput;
    std::vector<bool> runButton;
    // Indexes here do not line up with rows: ordinary rows add nothing to this list, and
    // ClearStats leaves it as it is.
    std::vector<std::string> endedRowReasons;  // one per AddEndedStatsRow, rows get the row too
    int quitRequests = 0;
    std::vector<int> outboxCounts;

    void SetStatusText(const std::string& text) override { statusTexts.push_back(text); }
    void SetOnline(bool online) override { onlineReports.push_back(online); }
    void CheckOnline() override { ++checkOnlineCalls; }
    void SetServerLabelColour(ServerLabelColour colour) override { labelColours.push_back(colour); }
    void RefreshDashboard() override { ++refreshes; }
    void SetBuild(int64_t buildId) override { builds.push_back(buildId); }
    // Called as each test is shown (a test may make it throw, as a fault inside the agent would).
    std::function<void(const std::string& specFile)> onSetTest;
    void SetTest(const std::string& specFile) override {
        tests.push_back(specFile);
        // Runs after the name is recorded, so a test whose callback throws is still found in
        // tests.
        if (onSetTest) onSetTest(specFile);
    }
    void ClearStats() override {
        ++clears;
        // Only the rows on show go; clears keeps the evidence that earlier ones were dropped.
        rows.clear();
    }
    void AddStatsRow(const std::string& when, const std::string& specFile, int t, int failed, bool passed,
                     const std::string& duration) override {
        rows.push_back({when, specFile, t, failed, passed, duration});
    }
    void AppendLog(const std::string& level, const std::string& text) override { logLines.emplace_back(level, text); }
    // false: a view like the headless one, which asks for no more than the output's end.
    bool keepsWholeOutput = true;
    bool KeepsWholeOutput() const override { return keepsWholeOutput; }
    void AppendTestOutput(const std::string& text, const std::string& errorText) override {
        testOutput += text;
        // The newline goes in even when text is empty or already ends with one: "a" with error "b"
        // adds "a\nb".
        if (!errorText.empty()) testOutput += "\n" + errorText;
    }
    void EnableRunButton(bool enable) override { runButton.push_back(enable); }
    void AddEndedStatsRow(const std::string& when, const std::string& specFile, int t, int failed,
                          const std::string& duration, const std::string& reason) override {
        // An ended test counts as not passed even when failed is 0.
        rows.push_back({when, specFile, t, failed, false, duration});
        endedRowReasons.push_back(reason);
    }
    void RequestQuit() override { ++quitRequests; }
    void SetOutboxCount(int count) override { outboxCounts.push_back(count); }

    bool HasStatus(const std::string& text) const {
        // True for a text shown at some time, even if a later one replaced it.
        return std::find(statusTexts.begin(), statusTexts.end(), text) != statusTexts.end();
    }
    bool HasLog(const std::string& level, const std::string& text) const {
        // Level and whole text must both match; part of a message finds nothing.
        return std::find(logLines.begin(), logLines.end(), std::make_pair(level, text)) != logLines.end();
    }
    size_t CountLog(const std::string& level, const std::string& text) const {
        return std::count(logLines.begin(), logLines.end(), std::make_pair(level, text));
    }
};
