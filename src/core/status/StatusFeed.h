// What a person watching an agent from a browser sees live: the agent, its server, the running
// test and its output, and the latest results. The cycle tells it what happens through plain
// calls from whichever thread; watchers read one consistent snapshot or follow a stream of
// events. Nothing here ever waits on a watcher: the output kept is a bounded tail, and each
// watcher has a bounded queue (FeedSubscriber) that drops what a slow reader cannot take.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/status/AgentMetrics.h"
#include "core/status/FeedSubscriber.h"

class StatusFeed {
  public:
    static constexpr size_t kOutputLines = 200;
    static constexpr size_t kResults = 50;
    static constexpr size_t kMaxWatchers = 8;
    // A longer line is cut there; a watcher needs its start, not a megabyte of it.
    static constexpr size_t kMaxLineBytes = 4096;

    // The process's one feed, off until a status page is served; tests make their own.
    static StatusFeed& Global();

    StatusFeed();

    // Off, every call from the agent returns at once: an agent without a status page pays
    // nothing for it.
    void SetEnabled(bool enabled) { m_enabled = enabled; }
    bool Enabled() const { return m_enabled; }

    // ---- from the agent ----
    void SetAgent(const std::string& name, const std::string& version);
    // "idle", "prepare", "ready", "executing" or "stopped"; buildId 0: none.
    void SetState(const std::string& state, std::int64_t buildId);
    void SetServer(const std::string& url);
    // A build check ended: answered, or not with the failure in words.
    void ServerAnswer(bool answered, const std::string& error);
    // The display the agent's tests get (":N"), empty when it runs none.
    void SetDisplay(const std::string& display);
    // framework: the build's; the spec's extension, which picks the command, wins.
    void TestStarted(std::int64_t specId, const std::string& specFile, const std::string& framework,
                     std::chrono::system_clock::time_point startedAt, int timeLimitS);
    // Complete lines of the running test's output, as the Test Output page gets them.
    void OutputLines(std::string_view text);
    // Where the part of a test's whole standard output (totalBytes long) that the live lines
    // have not brought begins, at most a window's worth before its end: the lines a test printed
    // just before it ended come only with its whole output.
    size_t OutputRestFrom(size_t totalBytes) const;
    // The most of a test's output that can matter for the lines shown.
    static constexpr size_t kOutputWindow = 200 * (4096 + 1);
    // outcome: "pass", "fail", "time_limit", "stopped" or "load_error". The duration is measured
    // from TestStarted of the same spec (unknown otherwise).
    void TestResult(std::int64_t specId, const std::string& specFile, const std::string& outcome);
    // What became of the result of the spec's latest row: "delivered", "kept", "declined", "lost".
    void Delivery(std::int64_t specId, const std::string& delivery);
    // Counters and outbox changed (a state event follows when anything a watcher sees changed).
    void Refresh(const MetricsSnapshot& metrics);

    // ---- for watchers ----
    nlohmann::json Status(const MetricsSnapshot& metrics) const;
    std::vector<std::string> OutputTail() const;
    std::string Display() const;
    // Null when kMaxWatchers already watch. The first frame it gets is a "snapshot" event.
    std::shared_ptr<FeedSubscriber> Subscribe(const MetricsSnapshot& metrics,
                                              FeedSubscriber::Limits limits = FeedSubscriber::Limits());
    void Unsubscribe(const std::shared_ptr<FeedSubscriber>& subscriber);
    size_t Watchers() const;

    // Printable, bounded and without secrets: what the page may show of one output line.
    static std::string ShowableLine(std::string_view line);
    static std::string LocalTimeText(std::chrono::system_clock::time_point when);

  private:
    struct CurrentTest {
        std::int64_t specId = 0;
        std::string specFile;
        std::string framework;
        std::string startedAt;
        std::int64_t startedSteadyMs = 0;
        int timeLimitS = 0;
    };
    struct ResultRow {
        std::string time;
        std::int64_t specId = 0;
        std::string specFile;
        std::string outcome;
        std::int64_t durationMs = -1;
        std::string delivery = "pending";
    };

    static nlohmann::json TestJson(const CurrentTest& test);
    static nlohmann::json RowJson(const ResultRow& row);
    nlohmann::json StateJsonLocked(const MetricsSnapshot& metrics) const;
    nlohmann::json ServerJsonLocked() const;
    nlohmann::json StatusLocked(const MetricsSnapshot& metrics) const;
    void EmitLocked(const char* event, const nlohmann::json& data);

    std::atomic<bool> m_enabled{true};
    mutable std::mutex m_mutex;
    std::string m_name;
    std::string m_version;
    std::string m_startedAt;
    std::int64_t m_startedSteadyMs = 0;
    std::string m_state = "idle";
    std::int64_t m_buildId = 0;
    std::string m_serverUrl;
    std::optional<bool> m_serverOk;
    std::string m_serverError;
    std::string m_display;
    std::optional<CurrentTest> m_test;
    std::deque<std::string> m_output;
    size_t m_outputBytes = 0;  // of the running test, as given to OutputLines
    std::deque<ResultRow> m_results;
    std::string m_lastStateFrame;
    std::vector<std::shared_ptr<FeedSubscriber>> m_watchers;
};
