// The status endpoint's figures: what /metrics says for a known history, and the /healthz
// verdict over the heartbeat and server-contact cases.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include <string>
#include <thread>
#include <vector>

#include "core/status/AgentMetrics.h"
#include "core/status/MetricsExposition.h"

namespace {

// Matches a whole line, not a fragment, so "tandrel_agent_build_id 71" is not found inside a line
// ending in 710. The second test covers the very first line, which has no newline before it.
bool Has(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

}  // namespace

// Feeds one fixed history into the counters, renders it once and looks for exact sample lines.
// Lines for things that never happened are checked too: the idle state, the stopped outcome and
// the report_test_result endpoint must be present with the value 0.
TEST(AgentMetrics, ExpositionOfAKnownHistory) {
    AgentMetrics m;
    m.SetState("executing");
    m.SetStarted(true);
    m.SetBuildId(71);
    m.SetOutboxPending(3);
    // The timed durations are 0.5, 4, 5 and 4000 seconds. Buckets are cumulative, so le=1 holds 1,
    // le=5 holds 3, le=3600 still holds 3 and +Inf holds 4; the sum is 4009.5. The load error
    // raises its outcome counter but leaves the duration count at 4.
    m.CountTest(TestOutcome::Pass, 0.5);
    m.CountTest(TestOutcome::Pass, 4.0);
    m.CountTest(TestOutcome::Fail, 5.0);  // on a bucket bound: counted in that bucket
    m.CountTest(TestOutcome::TimeLimit, 4000);
    m.CountTest(TestOutcome::LoadError, -1);  // unknown duration: counted, not timed
    m.CountServerRequest("building", true);
    m.CountServerRequest("building", false);
    m.CountServerRequest("next_test", true);

    const std::string text = RenderMetrics(m.Snapshot(), "9.8.7", 123456);
    for (const char* line : {
             "tandrel_agent_info{version=\"9.8.7\"} 1",
             "tandrel_agent_state{state=\"executing\"} 1",
             "tandrel_agent_state{state=\"idle\"} 0",
             "tandrel_agent_build_id 71",
             "tandrel_agent_tests_total{outcome=\"pass\"} 2",
             "tandrel_agent_tests_total{outcome=\"fail\"} 1",
             "tandrel_agent_tests_total{outcome=\"load_error\"} 1",
             "tandrel_agent_tests_total{outcome=\"time_limit\"} 1",
             "tandrel_agent_tests_total{outcome=\"stopped\"} 0",
             "tandrel_agent_test_duration_seconds_bucket{le=\"1\"} 1",
             "tandrel_agent_test_duration_seconds_bucket{le=\"5\"} 3",
             "tandrel_agent_test_duration_seconds_bucket{le=\"3600\"} 3",
             "tandrel_agent_test_duration_seconds_bucket{le=\"+Inf\"} 4",
             "tandrel_agent_test_duration_seconds_sum 4009.5",
             "tandrel_agent_test_duration_seconds_count 4",
             "tandrel_agent_server_requests_total{endpoint=\"building\",outcome=\"error\"} 1",
             "tandrel_agent_server_requests_total{endpoint=\"building\",outcome=\"ok\"} 1",
             "tandrel_agent_server_requests_total{endpoint=\"next_test\",outcome=\"ok\"} 1",
             "tandrel_agent_server_requests_total{endpoint=\"report_test_result\",outcome=\"ok\"} 0",
             "tandrel_agent_outbox_pending 3",
             "tandrel_agent_resident_memory_bytes 123456",
         }) {
        EXPECT_TRUE(Has(text, line)) << "missing: " << line << "\n" << text;
    }
    const MetricsSnapshot s = m.Snapshot();
    // The bound can only be met by seconds since the Unix epoch, so a process-relative clock
    // reading or an unset 0 would fail here.
    EXPECT_GT(s.lastContactUnixSeconds, 1.7e9) << "an answer sets the contact time";
    // Every sample line belongs to a declared metric family.
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        // A sample name ends at the label brace or, for a sample without labels, at the space
        // before the value.
        const std::string name = line.substr(0, line.find_first_of("{ "));
        std::string family = name;
        // A histogram declares one TYPE line for its base name, while its samples carry these
        // suffixes. The suffix is cut only when the shorter name is declared as a histogram, so a
        // plain metric whose name happens to end in _count keeps its full name.
        for (const char* suffix : {"_bucket", "_sum", "_count"})
            if (family.size() > std::strlen(suffix) && family.compare(family.size() - std::strlen(suffix), std::string::npos, suffix) == 0 &&
                text.find("# TYPE " + family.substr(0, family.size() - std::strlen(suffix)) + " histogram") != std::string::npos)
                family = family.substr(0, family.size() - std::strlen(suffix));
        // The space after the family name stops a longer declared name from passing for a shorter
        // one.
        EXPECT_NE(text.find("# TYPE " + family + " "), std::string::npos) << line;
    }
}

TEST(AgentMetrics, SnapshotsAreConsistentUnderConcurrentUpdates) {
    AgentMetrics m;
    std::atomic<bool> stop{false};
    // The writer adds the same 2.0 second pass without pause, so each snapshot can be checked
    // against itself without knowing how many updates have run.
    std::thread writer([&] {
        while (!stop) m.CountTest(TestOutcome::Pass, 2.0);
    });
    for (int i = 0; i < 2000; ++i) {
        const MetricsSnapshot s = m.Snapshot();
        // The histogram's count and the outcome counter move together in one update.
        ASSERT_EQ(s.durationCount, s.tests[0]);
        // Multiples of 2.0 are exact in a double at these counts, so a difference means a torn
        // snapshot and not rounding.
        ASSERT_DOUBLE_EQ(s.durationSum, 2.0 * static_cast<double>(s.durationCount));
    }
    // The flag has to be set before the join, since the writer's loop ends only when it sees it.
    stop = true;
    writer.join();
}

TEST(AgentMetrics, HealthVerdicts) {
    // A fixed clock value makes the verdicts repeatable. It is larger than the longest age in the
    // table, 900000 ms, so the computed times stay positive.
    const std::int64_t now = 1000000;
    struct Case {
        const char* name;
        std::int64_t heartbeatAgo;  // -1: never
        bool started;
        std::int64_t contactAgo;
        int pollMs;
        bool healthy;
        const char* says;
    };
    // With a 10000 ms poll interval the server limit is 30000 ms. Silence of exactly 30000 is
    // still healthy and 30001 is not, though the message shows both figures as 30 s because whole
    // seconds are printed.
    const std::vector<Case> cases = {
        {"fresh heartbeat, recent answer", 500, true, 10000, 10000, true, "ok"},
        {"no heartbeat yet", -1, true, 0, 10000, false, "loop has not started"},
        {"stale heartbeat", 16000, true, 0, 10000, false, "loop has not answered for 16 s"},
        {"server silent past three intervals", 500, true, 30001, 10000, false,
         "no answer from the build server for 30 s (limit 30 s)"},
        {"server silent exactly three intervals", 500, true, 30000, 10000, true, "ok"},
        {"stopped on purpose: the server's silence does not count", 500, false, 900000, 10000, true, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MetricsSnapshot s;
        // A heartbeat time of 0 stands for a loop that has never reported, which gets its own
        // message and not a huge age.
        s.heartbeatMs = c.heartbeatAgo < 0 ? 0 : now - c.heartbeatAgo;
        s.started = c.started;
        s.lastContactMs = now - c.contactAgo;
        s.pollIntervalMs = c.pollMs;
        const HealthVerdict v = CheckHealth(s, now);
        EXPECT_EQ(v.healthy, c.healthy);
        EXPECT_NE(v.text.find(c.says), std::string::npos) << v.text;
        EXPECT_EQ(v.text.find('\n'), std::string::npos) << "one line";
    }
}

TEST(AgentMetrics, StartingGivesTheServerAFreshWindow) {
    AgentMetrics m;
    m.Heartbeat();
    // Taken just before the start, so a contact time at or after it must come from SetStarted: no
    // server request is counted in this test. The earlier heartbeat is needed as well, or the
    // verdict would be that the loop has not started.
    const std::int64_t before = AgentMetrics::SteadyNowMs();
    m.SetStarted(true);
    const MetricsSnapshot s = m.Snapshot();
    EXPECT_GE(s.lastContactMs, before);
    EXPECT_TRUE(CheckHealth(s, AgentMetrics::SteadyNowMs()).healthy);
}
