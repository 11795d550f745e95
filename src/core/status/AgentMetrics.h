// The figures the status endpoint serves: counters, gauges and a histogram that any thread
// updates, read whole as one consistent snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/results/TestOutcome.h"


// Upper bounds (seconds) of the test-duration histogram's buckets; +Inf follows.
inline constexpr std::array<double, 10> kDurationBuckets = {1, 5, 15, 30, 60, 120, 300, 600, 1800, 3600};

struct MetricsSnapshot {
    std::string state = "idle";
    bool started = false;
    std::int64_t buildId = 0;
    std::array<std::uint64_t, kTestOutcomeCount> tests{};
    std::array<std::uint64_t, kDurationBuckets.size()> durationBuckets{};  // per bucket, not cumulative
    std::uint64_t durationCount = 0;
    double durationSum = 0;
    // (endpoint, outcome) → count
    std::map<std::pair<std::string, std::string>, std::uint64_t> requests;
    int outboxPending = 0;
    double lastContactUnixSeconds = 0;  // 0: no answer yet
    // Steady-clock milliseconds, for the health verdict.
    std::int64_t heartbeatMs = 0;        // 0: no heartbeat yet
    std::int64_t lastContactMs = 0;      // last answer, or the start when none came since
    int pollIntervalMs = 10000;
};

class AgentMetrics {
public:
    // The process's one set; tests make their own.
    static AgentMetrics& Global();

    // Steady clock, milliseconds; what heartbeat and contact times are measured in.
    static std::int64_t SteadyNowMs();

    void SetState(const std::string& state);
    // Started by the user or at launch; a stop on purpose keeps the endpoint healthy. A start
    // gives the server a fresh three poll intervals to answer.
    void SetStarted(bool started);
    void SetBuildId(std::int64_t buildId);
    void SetOutboxPending(int count);
    // The longest regular pause between two build checks at the moment.
    void SetPollIntervalMs(int ms);
    // Set by the agent's main loop; a stale heartbeat means the loop is stuck.
    void Heartbeat();

    void CountTest(TestOutcome outcome, double seconds);
    // One request to the build server; `answered`: a complete HTTP answer arrived.
    void CountServerRequest(const std::string& endpoint, bool answered);

    MetricsSnapshot Snapshot() const;

private:
    mutable std::mutex m_mutex;
    MetricsSnapshot m_data;
};
