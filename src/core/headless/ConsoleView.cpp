#include "core/headless/ConsoleView.h"

#include <wx/intl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/cycle/view/AgentStatus.h"
#include "core/log/ActivityLog.h"
#include "core/status/AgentMetrics.h"

namespace {

// "Build #71 is completed", as the cycle tells the log page.
std::int64_t CompletedBuild(const std::string& text) {
    long long id = 0;
    char rest[16] = {};
    if (std::sscanf(text.c_str(), "Build #%lld is complete%15s", &id, rest) == 2) return id;
    return 0;
}

// A duration as the dashboard gives it ("1.50", a JUnit "0.431") carries no unit; one that
// already names its unit, or is not a number, is left as it is.
std::string WithUnit(const std::string& duration) {
    if (duration.empty()) return duration;
    char* end = nullptr;
    std::strtod(duration.c_str(), &end);
    if (end == duration.c_str() || *end != '\0') return duration;
    return duration + " s";
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The status bar's echo of the agent's state: the event that moved it has a line of its own.
bool EchoesState(const std::string& text) {
    for (const std::string* state : {&AgentStatus::Idle, &AgentStatus::Prepare, &AgentStatus::Ready,
                                     &AgentStatus::Executing})
        if (text == StatusDisplayText(*state)) return true;
    return text == _("Executing").utf8_string() + " ..." || StartsWith(text, "New Build: ") ||
           StartsWith(text, "Check server ");  // idle, polling
}

// A pre-build command's announcement; its outcome line follows.
bool PreBuildAnnouncement(const std::string& text) {
    return StartsWith(text, "Running pre build commands for App:") || StartsWith(text, "{PRE-BUILD} Executing '") ||
           StartsWith(text, "{PRE-BUILD} Background Executing '") ||
           StartsWith(text, "{PRE-BUILD} background process id:");
}

// A line that says again why a test came out as it did: its result line carries the reason.
bool RestatesTheResult(const std::string& text) {
    for (const char* prefix : {"No result from ", "Load error posted for ", "Result of ", "No test process started for ",
                               "Failed to load result xml file ", "Result file "})
        if (StartsWith(text, prefix)) return true;
    return (StartsWith(text, "Test ") && text.find(" exceeded the time limit of ") != std::string::npos) ||
           (StartsWith(text, "Test result xml file ") && text.find(" not found.") != std::string::npos);
}

std::string Seconds(std::int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

}  // namespace

ConsoleView::ConsoleView(std::function<int()> heartbeatMs, std::function<void()> quit,
                         std::function<std::int64_t()> specId)
    : m_heartbeatMs(std::move(heartbeatMs)), m_quit(std::move(quit)), m_specIdOf(std::move(specId)) {}

void ConsoleView::NoteStopSignal(bool testRunning) { m_quittingIdle = !testRunning; }

std::string ConsoleView::Stamped(const std::string& text) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(stamp) + " " + text + "\n";
}

void ConsoleView::Print(const std::string& event, const std::string& text, const std::string& level) {
    ConsoleFields fields;
    fields.buildId = m_build;
    fields.specFile = m_test;
    if (!m_test.empty()) fields.specId = m_specId;
    Emit(level, event, text, fields);
}

// The raw format (tests, the window's program) keeps the stamp on this view's own lines.
void ConsoleView::Emit(const std::string& level, const std::string& event, const std::string& text,
                       const ConsoleFields& fields) {
    if (CurrentConsoleFormat() == ConsoleFormat::Raw)
        PrintOut(Stamped(text));
    else
        PrintEvent(level, event, text, fields);
}

// The cycle refreshes the status text on every poll; only a change is news.
void ConsoleView::SetStatusText(const std::string& text) {
    if (m_statusShown && text == m_status) return;
    m_status = text;
    m_statusShown = true;
    Print("status", "status: " + text, EchoesState(text) || text == m_notTaken ? "DEBUG" : "INFO");
}

void ConsoleView::SetOnline(bool online) {
    if (online) m_lastOnlineMs = AgentMetrics::SteadyNowMs();
    if (m_onlineShown && online == m_online) return;
    m_online = online;
    m_onlineShown = true;
    Print("server", online ? "server: online" : "server: offline", online ? "INFO" : "WARN");
}

// As the window's status bar: offline once reports stop for two seconds past the longest pause.
void ConsoleView::CheckOnline() {
    if (!m_online) return;
    const std::int64_t quietMs = static_cast<std::int64_t>(m_heartbeatMs()) + 2000;
    if (AgentMetrics::SteadyNowMs() - m_lastOnlineMs > quietMs) SetOnline(false);
}

void ConsoleView::SetBuild(int64_t buildId) {
    if (buildId == m_build) return;
    if (m_build > 0) PrintBuildSummary(m_build);
    m_build = buildId;
    // Said by the build's Log line ("New build #7 for shop"), which names its application too.
    if (buildId > 0) {
        m_tally = {};
        m_buildStartMs = AgentMetrics::SteadyNowMs();
    }
}

void ConsoleView::SetTest(const std::string& specFile) {
    if (specFile == m_test) return;
    if (!m_test.empty()) {
        m_lastTest = m_test;
        m_lastSpecId = m_specId;
    }
    m_test = specFile;
    m_specId = !specFile.empty() && m_specIdOf ? m_specIdOf() : 0;
    m_testStartMs = specFile.empty() ? 0 : AgentMetrics::SteadyNowMs();
    if (!specFile.empty()) Print("test", "test: " + specFile);
}

// The tally of the build's summary line, and the result line with the test's wall time.
void ConsoleView::EndTest(int outcome, const std::string& specFile, const std::string& message) {
    const std::int64_t ms = m_testStartMs > 0 ? AgentMetrics::SteadyNowMs() - m_testStartMs : -1;
    m_testStartMs = 0;
    ++m_tally[static_cast<size_t>(outcome)];
    ConsoleFields fields;
    fields.buildId = m_build;
    fields.specFile = specFile;
    if (!specFile.empty() && specFile == m_test)
        fields.specId = m_specId;
    else if (!specFile.empty() && specFile == m_lastTest)
        fields.specId = m_lastSpecId;
    fields.outcome = TestOutcomeLabel(static_cast<TestOutcome>(outcome));
    fields.durationMs = ms;
    const bool bad = outcome != static_cast<int>(TestOutcome::Pass);
    Emit(bad ? "WARN" : "INFO", "result", message, fields);
}

// One line per test, saying what was posted for it.
void ConsoleView::AddResultRow(const ResultRow& row) {
    // The result file's own duration; without one (no file), the time the agent gave the test.
    const std::int64_t ms = m_testStartMs > 0 ? AgentMetrics::SteadyNowMs() - m_testStartMs : -1;
    const std::string duration = !row.duration.empty() ? WithUnit(row.duration) : ms >= 0 ? Seconds(ms) : std::string();
    const std::string counts = " (tests " + std::to_string(row.tests) + ", failed " + std::to_string(row.failed) +
                               (duration.empty() ? std::string() : ", " + duration) + ")";
    const std::string why = row.reason.empty() ? std::string() : ": " + row.reason;
    switch (row.outcome) {
        case TestOutcome::Pass: EndTest(static_cast<int>(row.outcome), row.specFile, "result: PASS " + row.specFile + counts); return;
        case TestOutcome::Fail: EndTest(static_cast<int>(row.outcome), row.specFile, "result: FAIL " + row.specFile + counts); return;
        case TestOutcome::TimeLimit:
            EndTest(static_cast<int>(row.outcome), row.specFile, "result: TIME LIMIT " + row.specFile + counts + why);
            return;
        case TestOutcome::Stopped:
            EndTest(static_cast<int>(row.outcome), row.specFile, "result: STOPPED " + row.specFile + counts + why);
            return;
        case TestOutcome::LoadError:
            EndTest(static_cast<int>(row.outcome), row.specFile,
                    "result: LOAD ERROR " + row.specFile + (duration.empty() ? std::string() : " (" + duration + ")") + why);
            return;
    }
}

void ConsoleView::AddEndedStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                                   const std::string& duration, const std::string&) {
    ResultRow row{when, specFile, tests, failed, duration, TestOutcome::Stopped};
    AddResultRow(row);
}

void ConsoleView::AddStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                              bool passed, const std::string& duration) {
    ResultRow row{when, specFile, tests, failed, duration, passed ? TestOutcome::Pass : TestOutcome::Fail};
    AddResultRow(row);
}

void ConsoleView::PrintBuildSummary(std::int64_t buildId) {
    if (buildId <= 0 || buildId == m_summarisedBuild) return;
    m_summarisedBuild = buildId;
    const double seconds = m_buildStartMs > 0 ? (AgentMetrics::SteadyNowMs() - m_buildStartMs) / 1000.0 : 0.0;
    char wall[32];
    std::snprintf(wall, sizeof wall, "%.1f s", seconds);
    ConsoleFields fields;
    fields.buildId = buildId;
    fields.durationMs = static_cast<std::int64_t>(seconds * 1000);
    Emit("INFO", "summary",
               "build #" + std::to_string(buildId) + " summary: passed " + std::to_string(m_tally[0]) + ", failed " +
                   std::to_string(m_tally[1]) + ", time limit " + std::to_string(m_tally[3]) + ", stopped " +
                   std::to_string(m_tally[4]) + ", load errors " + std::to_string(m_tally[2]) + ", wall time " + wall,
               fields);
}

// The level word itself (PASS, FAIL, BUILD...), which the window only shows as colour. PASS and
// FAIL repeat the result line just printed, so they are detail.
void ConsoleView::AppendLog(const std::string& level, const std::string& text) {
    // The signal's own line already said the agent quits: no test runs that it could wait for.
    if (m_quittingIdle && m_testStartMs == 0 && text == "Stopping after the current test") return;
    std::string shown = level == "WARN" || level == "ERROR" ? level : (level == "PASS" || level == "FAIL") ? "DEBUG" : "INFO";
    std::string event = "log";
    const std::int64_t done = CompletedBuild(text);
    if (level == "BUILD") {
        // The build taken: the one line of that event.
        shown = "INFO";
        event = "build";
    } else if (StartsWith(text, "{PRE-BUILD}") || StartsWith(text, "Running pre build commands for App:")) {
        // One line per command: its outcome, or the warning of the agent ending it.
        event = "prebuild";
        const bool outcome = StartsWith(text, "{PRE-BUILD} '");
        if (PreBuildAnnouncement(text) || (outcome && level == "INFO" && m_preBuildEnded)) shown = "DEBUG";
        if (outcome) m_preBuildEnded = level == "WARN";
    } else if (done != 0) {
        shown = "DEBUG";  // the summary follows
    } else if (RestatesTheResult(text)) {
        shown = "DEBUG";
    }
    if (CurrentConsoleFormat() == ConsoleFormat::Raw)
        Print(event, MakeTaggedLogLine(level, text), shown);
    else
        Print(event, level == "INFO" || level == "WARN" || level == "ERROR" || level == "BUILD" ? text : level + ": " + text,
              shown);
    if (done != 0 && done == m_build) PrintBuildSummary(done);
}

void ConsoleView::AppendLogDetail(const std::string& level, const std::string& text) {
    if (CurrentConsoleFormat() == ConsoleFormat::Raw)
        Print("log", MakeTaggedLogLine(level, text), "DEBUG");
    else
        Print("log", level == "INFO" || level == "WARN" || level == "ERROR" ? text : level + ": " + text, "DEBUG");
}

void ConsoleView::BuildNotTaken(int64_t buildId, const std::string& text) {
    m_notTaken = text;
    ConsoleFields fields;
    fields.buildId = buildId;
    Emit("WARN", "build", text, fields);
}

void ConsoleView::RequestQuit() {
    if (m_quit) m_quit();
}
