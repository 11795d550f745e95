/*
 * Keeps the live picture of the agent in memory and passes changes on to watchers. Calls from the
 * agent update the fields under one mutex, and most event frames are pushed through EmitLocked
 * while that lock is still held, so watchers receive them in the order the state changed.
 * Subscribe queues a full snapshot before it adds the watcher to the list; Refresh alone sends
 * "state" frames. Methods ending in Locked expect the caller to hold the mutex, which is not
 * recursive.
 */
#include "core/status/StatusFeed.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "core/log/Redaction.h"
#include "core/status/MetricsExposition.h"

using nlohmann::json;

namespace {

std::string Dump(const json& value) {
    // Test output is whatever bytes a test printed: invalid UTF-8 is shown, not thrown on.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One server-sent event, ended by the blank line. The JSON must stay on a single line, since a raw
// newline would end the data field: the indent of -1 in Dump and JSON's own escaping of newlines
// see to that.
std::string Frame(const char* event, const json& data) {
    return std::string("event: ") + event + "\ndata: " + Dump(data) + "\n\n";
}

// The framework a spec file's extension stands for: the agent picks a test's command by its
// extension, so within one build a .ts spec runs under Playwright whatever the build names.
std::string FrameworkOfFile(const std::string& file) {
    // The last dot counts: "specs/Login.Spec.TS" gives "ts" and so "playwright". For an extension
    // not listed the result is empty, and TestStarted falls back to the build's framework.
    const size_t dot = file.rfind('.');
    std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "rb") return "rspec";
    if (ext == "feature") return "cucumber";
    if (ext == "py") return "pytest";
    if (ext == "js") return "mocha";
    if (ext == "ts") return "playwright";
    if (ext == "class") return "ant";
    if (ext == "cs") return "dotnet";
    return "";
}

}  // namespace

StatusFeed& StatusFeed::Global() {
    // Made once, by whichever thread calls first. This feed starts switched off, while one
    // constructed directly starts enabled.
    static StatusFeed& feed = *[] {
        auto* made = new StatusFeed;  // never destroyed: threads may still call it at exit
        made->SetEnabled(false);
        return made;
    }();
    return feed;
}

StatusFeed::StatusFeed()
    : m_startedAt(LocalTimeText(std::chrono::system_clock::now())), m_startedSteadyMs(AgentMetrics::SteadyNowMs()) {}

std::string StatusFeed::LocalTimeText(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char text[40];
    if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local) == 0) return "";
    std::string out = text;
    // "+0100" → "+01:00", which every browser's Date reads.
    if (out.size() >= 5) out.insert(out.size() - 2, ":");
    return out;
}

// The cut comes first, so replacing and redacting work on a bounded line. The result can still be
// longer than kMaxLineBytes, because one control byte becomes three: ESC (0x1B) turns into E2 90
// 9B.
std::string StatusFeed::ShowableLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool cut = false;
    if (line.size() > kMaxLineBytes) {
        line = line.substr(0, kMaxLineBytes);
        // Not in the middle of a UTF-8 sequence.
        while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.remove_suffix(1);
        // With the continuation bytes gone, a lead byte at the end has lost its sequence and must
        // go too. A character that ended exactly at the cut is given up the same way.
        if (!line.empty() && static_cast<unsigned char>(line.back()) >= 0xC0) line.remove_suffix(1);
        cut = true;
    }
    std::string out;
    out.reserve(line.size() + 8);
    for (const char ch : line) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\t') {
            out += ch;
        } else if (c < 0x20) {
            // The Control Pictures block: an escape sequence reads as "␛[31m", harmless and visible.
            out += "\xE2\x90";
            out += static_cast<char>(0x80 + c);
        } else if (c == 0x7F) {
            out += "\xE2\x90\xA1";
        } else {
            out += ch;
        }
    }
    out = Redact(out);
    if (cut) out += " \xE2\x80\xA6";
    return out;
}

// Stored even while the feed is off, so the name and version are there once it is enabled.
void StatusFeed::SetAgent(const std::string& name, const std::string& version) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_name = name;
    m_version = version;
}

// Sends nothing by itself: watchers learn of the new state with the next Refresh.
void StatusFeed::SetState(const std::string& state, std::int64_t buildId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = state;
    m_buildId = buildId > 0 ? buildId : 0;
}

void StatusFeed::SetServer(const std::string& url) {
    const std::string shown = MaskUrlCredentials(url);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (shown == m_serverUrl) return;
    m_serverUrl = shown;
    // What the previous server answered says nothing about this one, so server_ok goes out as null
    // until the next ServerAnswer.
    m_serverOk.reset();
    m_serverError.clear();
    EmitLocked("server", ServerJsonLocked());
}

void StatusFeed::ServerAnswer(bool answered, const std::string& error) {
    if (!m_enabled) return;
    const std::string shown = answered ? std::string() : Redact(error);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Repeating the same answer sends no event. An empty m_serverOk equals neither true nor false,
    // so the first answer for a server does go out.
    if (m_serverOk == answered && m_serverError == shown) return;
    m_serverOk = answered;
    m_serverError = shown;
    EmitLocked("server", ServerJsonLocked());
}

void StatusFeed::SetDisplay(const std::string& display) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_display = display;
}

std::string StatusFeed::Display() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_display;
}

void StatusFeed::TestStarted(std::int64_t specId, const std::string& specFile, const std::string& framework,
                             std::chrono::system_clock::time_point startedAt, int timeLimitS) {
    if (!m_enabled) return;
    CurrentTest test;
    test.specId = specId;
    test.specFile = specFile;
    test.framework = FrameworkOfFile(specFile);
    if (test.framework.empty()) test.framework = framework;
    test.startedAt = LocalTimeText(startedAt);
    // Running time and duration are differences of SteadyNowMs; the wall-clock text above is for
    // display.
    test.startedSteadyMs = AgentMetrics::SteadyNowMs();
    test.timeLimitS = timeLimitS;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_test = test;
    // The tail and the byte count belong to one test. Starting again from zero is what lets
    // OutputRestFrom compare the count with the length of that test's output.
    m_output.clear();
    m_outputBytes = 0;
    EmitLocked("test_started", TestJson(test));
}

void StatusFeed::OutputLines(std::string_view text) {
    if (!m_enabled || text.empty()) return;
    // Only the last kOutputLines lines can be shown: a test printing megabytes at once costs a
    // bounded copy here, never the whole of it.
    constexpr size_t kWindow = kOutputWindow;
    static_assert(kOutputWindow == kOutputLines * (kMaxLineBytes + 1), "the window holds the lines shown");
    // Counted before anything is cut away, so m_outputBytes stays comparable with the length of
    // the whole output.
    const size_t given = text.size();
    bool skipped = false;
    // The window is 200 * 4097 = 819400 bytes and may begin in the middle of a line, so everything
    // up to its first newline is dropped.
    if (text.size() > kWindow) {
        text = text.substr(text.size() - kWindow);
        const size_t nl = text.find('\n');
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        skipped = true;
    }
    std::vector<std::string> lines;
    size_t start = 0;
    // A final newline adds no empty line, but an empty line in between is kept: "a\n\nb\n" gives
    // "a", "" and "b".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(ShowableLine(text.substr(start, end - start)));
        start = end + 1;
    }
    if (lines.size() > kOutputLines) {
        lines.erase(lines.begin(), lines.end() - kOutputLines);
        skipped = true;
    }
    // The JSON takes its own copy of the lines, because the loop below moves them into m_output.
    // Splitting, redacting and copying are done before the lock, so other threads do not wait for
    // them.
    json data = {{"lines", lines}, {"skipped", skipped}};
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outputBytes += given;
    // After a gap the older lines no longer adjoin the new ones, so the tail starts over.
    if (skipped) m_output.clear();
    for (std::string& line : lines) m_output.push_back(std::move(line));
    while (m_output.size() > kOutputLines) m_output.pop_front();
    if (!m_watchers.empty()) EmitLocked("output", data);
}

size_t StatusFeed::OutputRestFrom(size_t totalBytes) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // For 1000000 bytes in total the window starts at 180600. With 900000 bytes already received
    // the answer is 900000, with none it is 180600. The min keeps a count beyond the total from
    // pointing past the end.
    const size_t windowStart = totalBytes > kOutputWindow ? totalBytes - kOutputWindow : 0;
    return std::min(totalBytes, std::max(m_outputBytes, windowStart));
}

void StatusFeed::TestResult(std::int64_t specId, const std::string& specFile, const std::string& outcome) {
    if (!m_enabled) return;
    ResultRow row;
    row.time = LocalTimeText(std::chrono::system_clock::now());
    row.specId = specId;
    row.specFile = specFile;
    row.outcome = outcome;
    const std::int64_t now = AgentMetrics::SteadyNowMs();
    std::lock_guard<std::mutex> lock(m_mutex);
    // A result for any other spec keeps the duration at -1, which RowJson sends as null. The
    // current test is cleared either way.
    if (m_test && m_test->specId == specId) row.durationMs = now - m_test->startedSteadyMs;
    m_test.reset();
    m_results.push_front(row);
    while (m_results.size() > kResults) m_results.pop_back();
    EmitLocked("result", RowJson(row));
}

void StatusFeed::Delivery(std::int64_t specId, const std::string& delivery) {
    if (!m_enabled) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Rows are kept newest first, so the first match is the spec's latest result. If the row has
    // already dropped off the end, nothing happens.
    for (ResultRow& row : m_results) {
        if (row.specId != specId) continue;
        // Only the newest row of the spec, and only once: a later word about an older post of
        // the same spec must not rewrite it.
        if (row.delivery != "pending") return;
        row.delivery = delivery;
        EmitLocked("delivery", {{"spec_id", specId}, {"delivery", delivery}});
        return;
    }
}

void StatusFeed::Refresh(const MetricsSnapshot& metrics) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_watchers.empty()) return;
    std::string frame = Frame("state", StateJsonLocked(metrics));
    // Comparing the finished text covers each field of StateJsonLocked at once, so a field added
    // there needs no extra check here.
    if (frame == m_lastStateFrame) return;
    m_lastStateFrame = frame;
    for (const auto& watcher : m_watchers) watcher->Push(frame, FeedSubscriber::Kind::Event);
}

// The keys here and in the functions below are read by name in the status page's script, so both
// sides must change together.
json StatusFeed::TestJson(const CurrentTest& test) {
    return {{"spec_id", test.specId},     {"spec_file", test.specFile},      {"framework", test.framework},
            {"started_at", test.startedAt}, {"time_limit_s", test.timeLimitS}};
}

json StatusFeed::RowJson(const ResultRow& row) {
    return {{"time", row.time},
            {"spec_id", row.specId},
            {"spec_file", row.specFile},
            {"outcome", row.outcome},
            {"duration_ms", row.durationMs >= 0 ? json(row.durationMs) : json(nullptr)},
            {"delivery", row.delivery}};
}

json StatusFeed::ServerJsonLocked() const {
    return {{"server_url", m_serverUrl},
            {"server_ok", m_serverOk ? json(*m_serverOk) : json(nullptr)},
            {"server_error", m_serverError}};
}

json StatusFeed::StateJsonLocked(const MetricsSnapshot& metrics) const {
    json tests = json::object();
    // Relies on the TestOutcome values running from 0 without gaps, in the order of metrics.tests.
    for (int i = 0; i < kTestOutcomeCount; ++i)
        tests[TestOutcomeLabel(static_cast<TestOutcome>(i))] = metrics.tests[static_cast<size_t>(i)];
    return {{"agent_name", m_name},
            {"state", m_state},
            {"build_id", m_buildId > 0 ? json(m_buildId) : json(nullptr)},
            {"counters", {{"tests", tests}, {"outbox", metrics.outboxPending}}},
            {"screen", !m_display.empty()}};
}

// The state and server fields lie at the top level on purpose: the page merges later "state" and
// "server" events into this same object, key by key.
json StatusFeed::StatusLocked(const MetricsSnapshot& metrics) const {
    json status = StateJsonLocked(metrics);
    status.update(ServerJsonLocked());
    status["version"] = m_version;
    status["started_at"] = m_startedAt;
    status["current_test"] = m_test ? TestJson(*m_test) : json(nullptr);
    // Lets the page work out the start from its own clock, without comparing it with the agent's.
    if (m_test) status["current_test"]["running_s"] = (AgentMetrics::SteadyNowMs() - m_test->startedSteadyMs) / 1000;
    json rows = json::array();
    for (const ResultRow& row : m_results) rows.push_back(RowJson(row));
    status["recent_results"] = rows;
    status["uptime_s"] = (AgentMetrics::SteadyNowMs() - m_startedSteadyMs) / 1000;
    return status;
}

json StatusFeed::Status(const MetricsSnapshot& metrics) const {
    json status;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        status = StatusLocked(metrics);
    }
    // Needs nothing the mutex guards, so it is read after the lock is released. The "snapshot"
    // event therefore lacks this field, and the page takes it from api/status.
    status["resident_bytes"] = ResidentMemoryBytes();
    return status;
}

std::vector<std::string> StatusFeed::OutputTail() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_output.begin(), m_output.end()};
}

std::shared_ptr<FeedSubscriber> StatusFeed::Subscribe(const MetricsSnapshot& metrics, FeedSubscriber::Limits limits) {
    auto subscriber = std::make_shared<FeedSubscriber>(limits);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Checked under the lock that also covers the push_back, so two callers cannot both take the
    // last place.
    if (m_watchers.size() >= kMaxWatchers) return nullptr;
    // Taken under the same lock as the events that follow: nothing falls between the two.
    json snapshot = {{"status", StatusLocked(metrics)},
                     {"output", std::vector<std::string>(m_output.begin(), m_output.end())}};
    subscriber->Push(Frame("snapshot", snapshot), FeedSubscriber::Kind::Snapshot);
    m_watchers.push_back(subscriber);
    return subscriber;
}

// Accepts the null that Subscribe returns when the feed is full. Erasing drops the feed's
// reference; the object lives on while the caller holds its own.
void StatusFeed::Unsubscribe(const std::shared_ptr<FeedSubscriber>& subscriber) {
    if (!subscriber) return;
    subscriber->Close();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_watchers.erase(std::remove(m_watchers.begin(), m_watchers.end(), subscriber), m_watchers.end());
}

size_t StatusFeed::Watchers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_watchers.size();
}

// Each frame is serialised once for all watchers, and not at all when nobody watches. Output gets
// its own kind, so a subscriber can tell it from the events that change the state.
void StatusFeed::EmitLocked(const char* event, const json& data) {
    if (m_watchers.empty()) return;
    const std::string frame = Frame(event, data);
    const FeedSubscriber::Kind kind =
        std::string(event) == "output" ? FeedSubscriber::Kind::Output : FeedSubscriber::Kind::Event;
    for (const auto& watcher : m_watchers) watcher->Push(frame, kind);
}
