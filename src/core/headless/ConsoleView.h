// The headless agent's view: what the window would show, as one line per event on standard
// output (a service's journal keeps them), and a summary line at the end of each build.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "core/cycle/view/AgentView.h"
#include "core/log/Console.h"

class ConsoleView : public AgentView {
  public:
    // `heartbeatMs` gives the longest pause between two reports of the server's state (the server
    // counts as gone quiet two seconds after it); `quit` stops the worker threads and leaves the
    // event loop.
    // `specId`, when given, names the server's id of the test the cycle is starting (asked when a
    // test begins), so every line about that test carries it next to its file.
    ConsoleView(std::function<int()> heartbeatMs, std::function<void()> quit,
                std::function<std::int64_t()> specId = {});

    // A stop signal arrived; `testRunning` tells whether a build test was under way. With none,
    // the agent quits at once and the cycle's "Stopping after the current test" would mislead.
    void NoteStopSignal(bool testRunning);

    // "%Y-%m-%d %H:%M:%S " + text + "\n", local time.
    static std::string Stamped(const std::string& text);

    void SetStatusText(const std::string& text) override;
    void SetOnline(bool online) override;
    void CheckOnline() override;
    void SetServerLabelColour(ServerLabelColour) override {}
    void RefreshDashboard() override {}
    void SetBuild(int64_t buildId) override;
    void SetTest(const std::string& specFile) override;
    void ClearStats() override {}
    void AddResultRow(const ResultRow& row) override;
    void AddStatsRow(const std::string& when, const std::string& specFile, int tests, int failed, bool passed,
                     const std::string& duration) override;
    void AddEndedStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                          const std::string& duration, const std::string& reason) override;
    void AppendLog(const std::string& level, const std::string& text) override;
    // Detail of an event another line says: shown with --verbose.
    void AppendLogDetail(const std::string& level, const std::string& text) override;
    void BuildNotTaken(int64_t buildId, const std::string& text) override;
    // A test's own output stays in its result files; the journal gets the outcome lines only.
    void AppendTestOutput(const std::string&, const std::string&) override {}
    void AppendTestOutputRanges(const OutputRange&, const OutputRange&) override {}
    // So a test's output costs a service at most its last 64 KiB, however much it prints.
    bool KeepsWholeOutput() const override { return false; }
    void EnableRunButton(bool) override {}

    // The clean end of the headless agent: threads stopped, event loop left.
    void RequestQuit() override;

  private:
    void Print(const std::string& event, const std::string& text, const std::string& level = "INFO");
    void Emit(const std::string& level, const std::string& event, const std::string& text,
              const ConsoleFields& fields);
    // One test's end: the metrics, the build's tally and the result line.
    void EndTest(int outcome, const std::string& specFile, const std::string& message);
    void PrintBuildSummary(std::int64_t buildId);

    std::function<int()> m_heartbeatMs;
    std::function<void()> m_quit;
    std::function<std::int64_t()> m_specIdOf;
    std::int64_t m_specId = 0;
    // The test before the current one: its row may come after the cycle moved on.
    std::string m_lastTest;
    std::int64_t m_lastSpecId = 0;
    bool m_quittingIdle = false;
    // A pre-build command ended by the agent: its WARN line was its outcome.
    bool m_preBuildEnded = false;
    std::string m_notTaken;  // the last refusal, which the status bar repeats
    std::string m_status;
    bool m_statusShown = false;
    bool m_online = false;
    bool m_onlineShown = false;
    std::int64_t m_lastOnlineMs = 0;
    std::int64_t m_build = 0;
    std::string m_test;
    std::int64_t m_testStartMs = 0;  // steady clock; 0: no test under way
    // The current build's tests by outcome (TestOutcome order) and when it was first shown.
    std::array<int, 5> m_tally{};
    std::int64_t m_buildStartMs = 0;
    std::int64_t m_summarisedBuild = 0;
};
