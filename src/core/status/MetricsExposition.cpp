/*
 * Turns one MetricsSnapshot into the text for the metrics page and into a health verdict. Both
 * work on the copy they are given and take no lock, so all figures in one answer come from the
 * same moment. RenderMetrics writes each metric as a Header followed by its samples, while
 * CheckHealth tests the loop's heartbeat first and the server's silence second, and reports the
 * first failure. ResidentMemoryBytes reads the one figure that is not part of the snapshot.
 */
#include "core/status/MetricsExposition.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace {

// A state outside this list is not an error: every state line then shows 0.
const char* const kStates[] = {"idle", "prepare", "ready", "executing"};
const char* const kEndpoints[] = {"building", "next_test", "report_test_result"};

// Label values are the agent's own words, but escaping keeps the format valid whatever comes.
std::string LabelValue(const std::string& text) {
    // Backslash and quote get a backslash in front, and a line break becomes the two characters
    // \n, since a real one would end the sample in the middle.
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string Number(double value) {
    std::ostringstream text;
    // 17 significant digits bring a double back exactly. The stream's default of 6 would print the
    // Unix time 1700000123.5 as 1.7e+09.
    text.precision(17);
    text << value;
    return text.str();
}

void Header(std::ostringstream& out, const char* name, const char* type, const char* help) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

}  // namespace

std::string RenderMetrics(const MetricsSnapshot& s, const std::string& version, std::int64_t residentBytes) {
    std::ostringstream out;
    Header(out, "tandrel_agent_info", "gauge", "The agent's version.");
    out << "tandrel_agent_info{version=\"" << LabelValue(version) << "\"} 1\n";

    Header(out, "tandrel_agent_state", "gauge", "The agent's state: 1 for the current one.");
    for (const char* state : kStates) out << "tandrel_agent_state{state=\"" << state << "\"} " << (s.state == state) << '\n';

    Header(out, "tandrel_agent_started", "gauge", "1 while the agent takes builds, 0 when stopped on purpose.");
    out << "tandrel_agent_started " << (s.started ? 1 : 0) << '\n';

    Header(out, "tandrel_agent_build_id", "gauge", "The build the agent works on, 0 for none.");
    out << "tandrel_agent_build_id " << s.buildId << '\n';

    Header(out, "tandrel_agent_tests_total", "counter", "Build tests run, by outcome.");
    for (int i = 0; i < kTestOutcomeCount; ++i)
        out << "tandrel_agent_tests_total{outcome=\"" << TestOutcomeLabel(static_cast<TestOutcome>(i)) << "\"} "
            << s.tests[static_cast<size_t>(i)] << '\n';

    Header(out, "tandrel_agent_test_duration_seconds", "histogram", "Wall time of build tests.");
    // The snapshot counts each test in one bucket, but the format wants every bucket to include
    // the smaller ones. Tests of 3, 4 and 20 s are stored as 0, 2, 0, 1 and printed as 0 for
    // le="1", 2 for "5", 2 for "15" and 3 from "30" on.
    std::uint64_t cumulative = 0;
    for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
        cumulative += s.durationBuckets[i];
        out << "tandrel_agent_test_duration_seconds_bucket{le=\"" << Number(kDurationBuckets[i]) << "\"} "
            << cumulative << '\n';
    }
    // Taken from durationCount rather than the running sum, which lacks the tests longer than the
    // last bound.
    out << "tandrel_agent_test_duration_seconds_bucket{le=\"+Inf\"} " << s.durationCount << '\n';
    out << "tandrel_agent_test_duration_seconds_sum " << Number(s.durationSum) << '\n';
    out << "tandrel_agent_test_duration_seconds_count " << s.durationCount << '\n';

    Header(out, "tandrel_agent_server_requests_total", "counter",
           "Requests to the build server, by endpoint; outcome ok when a complete HTTP answer arrived.");
    // A copy, filled up with zeros so that the known endpoints have both series before their first
    // request. emplace leaves existing counts untouched, and endpoints not listed above are
    // printed as well.
    auto requests = s.requests;
    for (const char* endpoint : kEndpoints)
        for (const char* outcome : {"ok", "error"}) requests.emplace(std::make_pair(endpoint, outcome), 0);
    for (const auto& [key, count] : requests)
        out << "tandrel_agent_server_requests_total{endpoint=\"" << LabelValue(key.first) << "\",outcome=\""
            << LabelValue(key.second) << "\"} " << count << '\n';

    Header(out, "tandrel_agent_outbox_pending", "gauge", "Results kept until the server can be reached.");
    out << "tandrel_agent_outbox_pending " << s.outboxPending << '\n';

    Header(out, "tandrel_agent_last_server_contact_timestamp_seconds", "gauge",
           "When the build server last answered (Unix time), 0 before the first answer.");
    out << "tandrel_agent_last_server_contact_timestamp_seconds " << Number(s.lastContactUnixSeconds) << '\n';

    Header(out, "tandrel_agent_resident_memory_bytes", "gauge", "Resident memory of the agent process.");
    out << "tandrel_agent_resident_memory_bytes " << residentBytes << '\n';
    return out.str();
}

HealthVerdict CheckHealth(const MetricsSnapshot& s, std::int64_t now) {
    // Zero means no heartbeat so far; without this case the age would be computed from the clock's
    // origin.
    if (s.heartbeatMs == 0) return {false, "the agent's loop has not started"};
    // `now` must come from AgentMetrics::SteadyNowMs, the clock the stored times were taken from.
    const std::int64_t quiet = now - s.heartbeatMs;
    if (quiet > kHeartbeatLimitMs)
        return {false, "the agent's loop has not answered for " + std::to_string(quiet / 1000) + " s"};
    // A stopped agent is judged by its heartbeat alone, as it need not talk to the server.
    if (s.started) {
        // Widened before multiplying so that a long interval cannot overflow an int. With 10000 ms
        // the limit is 30000: a silence of exactly that still passes, one of 30001 ms fails and is
        // reported as 30 s, since the text drops the fraction.
        const std::int64_t limit = 3 * static_cast<std::int64_t>(s.pollIntervalMs);
        const std::int64_t silent = now - s.lastContactMs;
        if (silent > limit)
            return {false, "no answer from the build server for " + std::to_string(silent / 1000) + " s (limit " +
                               std::to_string(limit / 1000) + " s)"};
    }
    return {true, "ok"};
}

std::int64_t ResidentMemoryBytes() {
    // The "e" closes the file on exec, so that a child process started meanwhile does not inherit
    // it.
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (!statm) return 0;
    long long size = 0, resident = 0;
    const int read = std::fscanf(statm, "%lld %lld", &size, &resident);
    std::fclose(statm);
    // The second figure of statm counts pages, not bytes: 2500 pages of 4096 bytes give 10240000.
    return read == 2 ? resident * static_cast<std::int64_t>(sysconf(_SC_PAGESIZE)) : 0;
}
