/*
 * Keeps a single MetricsSnapshot behind one mutex. Each setter or counter locks, changes its
 * fields and returns, and Snapshot copies the whole struct under the same lock, so a reader gets
 * figures that belong together and can format them without holding up the writers. Ages are
 * measured on the steady clock, which a change of the system's date does not move; the wall clock
 * serves just the contact time that is published.
 */
#include "core/status/AgentMetrics.h"

#include <chrono>

const char* TestOutcomeLabel(TestOutcome outcome) {
    switch (outcome) {
        case TestOutcome::Pass: return "pass";
        case TestOutcome::Fail: return "fail";
        case TestOutcome::LoadError: return "load_error";
        case TestOutcome::TimeLimit: return "time_limit";
        case TestOutcome::Stopped: return "stopped";
    }
    return "pass";
}

AgentMetrics& AgentMetrics::Global() {
    static AgentMetrics metrics;
    return metrics;
}

std::int64_t AgentMetrics::SteadyNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void AgentMetrics::SetState(const std::string& state) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data.state = state;
}

void AgentMetrics::SetStarted(bool started) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the step from stopped to started renews the contact time. A repeated SetStarted(true)
    // leaves it alone, or it would hide a server that has gone silent.
    if (started && !m_data.started) m_data.lastContactMs = SteadyNowMs();
    m_data.started = started;
}

void AgentMetrics::SetBuildId(std::int64_t buildId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data.buildId = buildId > 0 ? buildId : 0;
}

void AgentMetrics::SetOutboxPending(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data.outboxPending = count;
}

void AgentMetrics::SetPollIntervalMs(int ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data.pollIntervalMs = ms;
}

void AgentMetrics::Heartbeat() {
    const std::int64_t now = SteadyNowMs();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data.heartbeatMs = now;
}

void AgentMetrics::CountTest(TestOutcome outcome, double seconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The outcome is the array index, so its values must stay within 0 and kTestOutcomeCount - 1.
    ++m_data.tests[static_cast<size_t>(outcome)];
    // Written as a negation so that NaN, which fails every comparison, is left out along with
    // negative times.
    if (!(seconds >= 0)) return;  // unknown duration: counted, not timed
    ++m_data.durationCount;
    m_data.durationSum += seconds;
    // Only the first bucket that fits is raised: 5 s counts under 5, 5.1 s under 15. A test of
    // over 3600 s enters no bucket and shows in durationCount alone.
    for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
        if (seconds <= kDurationBuckets[i]) {
            ++m_data.durationBuckets[i];
            break;
        }
    }
}

void AgentMetrics::CountServerRequest(const std::string& endpoint, bool answered) {
    const std::int64_t now = SteadyNowMs();
    const double unixNow =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_data.requests[{endpoint, answered ? "ok" : "error"}];
    if (answered) {
        m_data.lastContactMs = now;
        m_data.lastContactUnixSeconds = unixNow;
    }
}

MetricsSnapshot AgentMetrics::Snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data;
}
