// The headless agent's view: what the window would show, as one time-stamped line on standard
// output per change (a service's journal keeps them).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/cycle/AgentView.h"

class ConsoleView : public AgentView {
  public:
    // `buildCheckIntervalS` gives the interval that decides when the server counts as gone
    // quiet; `quit` stops the worker threads and leaves the event loop.
    ConsoleView(std::function<int()> buildCheckIntervalS, std::function<void()> quit);

    // "%Y-%m-%d %H:%M:%S " + text + "\n"; every line of this view goes through here.
    static std::string Stamped(const std::string& text);

    void SetStatusText(const std::string& text) override;
    void SetOnline(bool online) override;
    void CheckOnline() override;
    void SetServerLabelColour(ServerLabelColour) override {}
    void RefreshDashboard() override {}
    void SetBuild(int64_t buildId) override;
    void SetTest(const std::string& specFile) override;
    void ClearStats() override {}
    void AddStatsRow(const std::string& when, const std::string& specFile, int tests, int failed, bool passed,
                     const std::string& duration) override;
    void AddEndedStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                          const std::string& duration, const std::string& reason) override;
    void SetOutboxCount(int count) override;
    void AppendLog(const std::string& level, const std::string& text) override;
    // A test's own output stays in its result files; the journal gets the outcome lines only.
    void AppendTestOutput(const std::string&, const std::string&) override {}
    void EnableRunButton(bool) override {}

    // The clean end of the headless agent: threads stopped, event loop left.
    void RequestQuit() override;

  private:
    void Print(const std::string& text);
    // The status endpoint's test counters, from what the cycle shows; seconds since SetTest.
    void CountTest(int outcome);

    std::function<int()> m_buildCheckIntervalS;
    std::function<void()> m_quit;
    std::string m_status;
    bool m_statusShown = false;
    bool m_online = false;
    bool m_onlineShown = false;
    std::int64_t m_lastOnlineMs = 0;
    int m_build = 0;
    std::string m_test;
    std::int64_t m_testStartMs = 0;  // steady clock; 0: no test under way
};
