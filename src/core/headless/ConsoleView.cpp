#include "core/headless/ConsoleView.h"

#include <chrono>
#include <ctime>

#include "core/log/ActivityLog.h"
#include "core/log/Console.h"
#include "core/status/AgentMetrics.h"

#include <wx/intl.h>

namespace {

std::int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

ConsoleView::ConsoleView(std::function<int()> buildCheckIntervalS, std::function<void()> quit)
    : m_buildCheckIntervalS(std::move(buildCheckIntervalS)), m_quit(std::move(quit)) {}

std::string ConsoleView::Stamped(const std::string& text) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(stamp) + " " + text + "\n";
}

void ConsoleView::Print(const std::string& text) { PrintOut(Stamped(text)); }

// The cycle refreshes the status text on every poll; only a change is news.
void ConsoleView::SetStatusText(const std::string& text) {
    if (m_statusShown && text == m_status) return;
    m_status = text;
    m_statusShown = true;
    Print("status: " + text);
}

void ConsoleView::SetOnline(bool online) {
    if (online) m_lastOnlineMs = NowMs();
    if (m_onlineShown && online == m_online) return;
    m_online = online;
    m_onlineShown = true;
    Print(online ? "server: online" : "server: offline");
}

// As the window's status bar: offline once reports stop for two seconds past the interval.
void ConsoleView::CheckOnline() {
    if (!m_online) return;
    const std::int64_t quietMs = static_cast<std::int64_t>(m_buildCheckIntervalS()) * 1000 + 2000;
    if (NowMs() - m_lastOnlineMs > quietMs) SetOnline(false);
}

void ConsoleView::SetBuild(int64_t buildId) {
    if (buildId == m_build) return;
    m_build = buildId;
    if (buildId > 0) Print("build: #" + std::to_string(buildId));
}

void ConsoleView::SetTest(const std::string& specFile) {
    if (specFile == m_test) return;
    m_test = specFile;
    m_testStartMs = specFile.empty() ? 0 : AgentMetrics::SteadyNowMs();
    if (!specFile.empty()) Print("test: " + specFile);
}

// Until the cycle reports test outcomes to the metrics itself, the view counts what it is shown.
void ConsoleView::CountTest(int outcome) {
    const double seconds = m_testStartMs > 0 ? (AgentMetrics::SteadyNowMs() - m_testStartMs) / 1000.0 : -1.0;
    m_testStartMs = 0;
    AgentMetrics::Global().CountTest(static_cast<TestOutcome>(outcome), seconds);
}

void ConsoleView::AddEndedStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                                   const std::string& duration, const std::string& reason) {
    const bool timeLimit = reason == _("Time limit").utf8_string();
    CountTest(static_cast<int>(timeLimit ? TestOutcome::TimeLimit : TestOutcome::Stopped));
    Print("result: " + std::string(timeLimit ? "TIME LIMIT " : "STOPPED ") + specFile + " (tests " +
          std::to_string(tests) + ", failed " + std::to_string(failed) +
          (duration.empty() ? std::string() : ", " + duration + " s") + ")");
    (void)when;
}

void ConsoleView::SetOutboxCount(int count) { AgentMetrics::Global().SetOutboxPending(count); }

void ConsoleView::AddStatsRow(const std::string&, const std::string& specFile, int tests, int failed,
                              bool passed, const std::string& duration) {
    CountTest(static_cast<int>(passed ? TestOutcome::Pass : TestOutcome::Fail));
    Print(std::string(passed ? "result: PASS " : "result: FAIL ") + specFile + " (tests " +
          std::to_string(tests) + ", failed " + std::to_string(failed) + ", " + duration + ")");
}

// The level word itself (PASS, FAIL, BUILD...), which the window only shows as colour.
void ConsoleView::AppendLog(const std::string& level, const std::string& text) {
    // A result that could not be read: the cycle says so on the log page only.
    if (level == "WARN" && m_testStartMs > 0 &&
        (text.rfind("Failed to load result xml file", 0) == 0 ||
         (text.rfind("Test result xml file", 0) == 0 && text.find("not found") != std::string::npos) ||
         (text.rfind("Result file ", 0) == 0 && text.find(": not read") != std::string::npos) ||
         text.rfind("No test process started for", 0) == 0))
        CountTest(static_cast<int>(TestOutcome::LoadError));
    Print(MakeTaggedLogLine(level, text));
}

void ConsoleView::RequestQuit() {
    if (m_quit) m_quit();
}
