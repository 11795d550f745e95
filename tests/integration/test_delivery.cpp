// Result delivery against the fake build server: results kept through outages and sent exactly
// once afterwards, answers that are final, the outbox surviving a killed agent, damaged entries,
// the immediate next test, and a main loop that never waits on a slow server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>

#include "CycleFixture.h"
#include "core/config/AppPaths.h"
#include "core/delivery/Outbox.h"

using nlohmann::json;
using testsupport::RunLoopFor;
using testsupport::RunLoopUntil;
using testsupport::WriteFile;

namespace {

std::string PassingSuite() {
    return "<?xml version=\"1.0\"?>\n<testsuite name=\"s\" tests=\"1\" failures=\"0\" errors=\"0\" "
           "time=\"0.1\" "
           "timestamp=\"2024-01-02T03:04:05\"></testsuite>\n";
}

std::string PartOf(const json& request, const std::string& name) {
    for (const auto& part : request.value("parts", json::array()))
        if (part["name"] == name) return part.value("content", "");
    return "";
}

bool AnsweredOk(const json& request) {
    const json& answer = request["answer"];
    return !answer.value("dropped", false) && answer.value("content", "") == "OK";
}

struct DeliveryFixture : CycleFixture {
    json tests = json::array();
    long attemptDeadlineMs = 60000;
    bool immediateNext = false;
    double sleepScale = kTestSleepScale;

    // Each test writes a passing result; spec ids count from 100. With shots, it also leaves a
    // screenshot so that the report carries a zip.
    void AddTest(bool shots = false) {
        const std::string spec = "test_" + std::to_string(tests.size()) + ".py";
        std::string script;
        if (shots)
            script += "mkdir -p '" + (work / "results/screenshots") + "'\nprintf 'PNG" + spec + "' > '" +
                      (work / "results/screenshots/shot.png") + "'\n";
        script += "cat > \"$OUT\" <<'XML'\n" + PassingSuite() + "XML\n";
        WriteFile(work / ("checkout/spec/" + spec), script);
        tests.push_back({{"spec_file", spec}, {"spec_id", 100 + static_cast<int>(tests.size())}});
    }

    AgentSettings AgentFor(const std::string& url) const {
        AgentSettings s = Settings(url);
        s.execution_path = kFakeTools + ":/usr/bin:/bin";
        s.immediate_next_test = immediateNext;
        return s;
    }

    void StartDeliveringCycle(const AgentSettings& settings, bool start = true) {
        BuildCycle::Options options = CycleOptionsIn(work.path());
        options.sleepScale = sleepScale;
        options.postAttemptDeadlineMs = attemptDeadlineMs;
        options.firstResendMs = 200;
        cycle = std::make_unique<BuildCycle>(view, settings, options);
        if (start) cycle->StartAgent();
        cycle->StartWorkerThreads();
    }

    bool AllTestsDone() const { return view.CountLog("INFO", "Get ready for next test") == tests.size(); }

    // Report POSTs per spec id, and those the server accepted.
    std::map<std::string, int> Posts(bool acceptedOnly) const {
        std::map<std::string, int> counts;
        for (const json& r : server->Requests(FakeBuildServer::Report))
            if (!acceptedOnly || AnsweredOk(r)) ++counts[PartOf(r, "spec_id")];
        return counts;
    }

    std::map<std::string, int> OncePerTest() const {
        std::map<std::string, int> once;
        for (const json& t : tests) once[std::to_string(t["spec_id"].get<int>())] = 1;
        return once;
    }

    int OutboxEntries() const { return Outbox(work / "outbox").Count(); }

    size_t LogsContaining(const std::string& level, const std::string& part) const {
        size_t n = 0;
        for (const auto& [l, text] : view.logLines)
            if (l == level && text.find(part) != std::string::npos) ++n;
        return n;
    }
};

}  // namespace

TEST_F(DeliveryFixture, OutageLongerThanTheAttemptsKeepsEachResultAndSendsItOnceAfter) {
    AddTest(true);
    AddTest();
    AddTest();
    // The three attempts of every test fall into the outage; the build goes on meanwhile.
    StartServer(
        {{"build", Build(7)}, {"tests", tests}, {"report_outage", {{"from_ms", 0}, {"to_ms", 600000}}}});
    StartDeliveringCycle(AgentFor(server->Url()));
    ASSERT_TRUE(RunLoopUntil([&] { return AllTestsDone() && OutboxEntries() == 3; }, 30000))
        << testing::PrintToString(view.logLines);
    EXPECT_TRUE(Posts(true).empty());
    EXPECT_EQ(view.CountLog("WARN",
                            "Failed to post results to the server after retries, for test script: test_0.py"),
              1u);
    EXPECT_EQ(LogsContaining("WARN", "Kept the result of test_0.py (build #7) in the outbox"), 1u);
    EXPECT_EQ(view.CountLog("WARN", "[3]  Post results failed with response: ||"), 3u);
    ASSERT_TRUE(
        RunLoopUntil([&] { return !view.outboxCounts.empty() && view.outboxCounts.back() == 3; }, 5000));
    struct stat st;
    ASSERT_EQ(stat((work / "outbox").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const std::string& entry : Outbox(work / "outbox").List()) {
        ASSERT_EQ(stat(entry.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << entry;
    }

    server->SetReportOutage(0, 0);
    ASSERT_TRUE(RunLoopUntil([&] { return OutboxEntries() == 0 && Posts(true).size() == 3; }, 30000))
        << testing::PrintToString(view.logLines);
    RunLoopFor(500);  // room for a duplicate to show
    EXPECT_EQ(Posts(true), OncePerTest());
    EXPECT_EQ(LogsContaining("INFO", "The server accepted the result of test_1.py (build #7)"), 1u);
    EXPECT_GE(LogsContaining("INFO", "Resending the result of test_2.py (build #7) from the outbox"), 1u);
    EXPECT_TRUE(
        log.Contains("The server accepted the result of test_0.py (build #7); removed from the outbox"));
    ASSERT_TRUE(RunLoopUntil([&] { return view.outboxCounts.back() == 0; }, 5000));

    // Resent in the order of the tests, with everything the first post had, the zip included.
    std::vector<std::string> acceptedOrder;
    std::vector<json> accepted;
    for (const json& r : server->Requests(FakeBuildServer::Report))
        if (AnsweredOk(r)) accepted.push_back(r), acceptedOrder.push_back(PartOf(r, "spec_id"));
    EXPECT_EQ(acceptedOrder, (std::vector<std::string>{"100", "101", "102"}));
    const json first = server->Requests(FakeBuildServer::Report).front();
    ASSERT_EQ(accepted[0]["parts"].size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(accepted[0]["parts"][i], first["parts"][i]);
    }
    EXPECT_EQ(accepted[0]["parts"][5]["filename"], "screenshots.zip");
    EXPECT_EQ(accepted[1]["parts"].size(), 5u);
}

// What each answer to a result POST means: accepted, declined (not kept) or kept in the outbox and
// resent (the resend gets the regular "OK"), and the line that says so.
TEST_F(DeliveryFixture, EachAnswerIsAcceptedDeclinedOrKept) {
    const json error = {{"body", "Error"}}, drop = {{"drop", true}};
    auto status = [](int code, json headers = json::object()) {
        return json{{"status", code}, {"body", "status " + std::to_string(code)}, {"headers", headers}};
    };
    enum Outcome { Accepted, Declined, Kept };
    struct Row {
        const char* name;
        std::vector<json> attempts;  // the scripted answers to the first report POSTs
        Outcome outcome;
        const char* line;  // a log-page line (WARN) that must appear, "" for none
    } rows[] = {
        {"200 OK", {}, Accepted, ""},
        {"Error three times", {error, error, error}, Declined, "[3]  Post results failed with response: |Error|"},
        {"301", {status(301, {{"Location", "/moved"}})}, Kept, "301 Moved Permanently redirecting to http://127.0.0.1:"},
        {"307", {status(307, {{"Location", "/moved"}})}, Kept, "307 Temporary Redirect redirecting to http://127.0.0.1:"},
        {"400", {status(400)}, Declined, "The server refused the result of test_0.py (build #7) with 400 Bad Request; not kept"},
        {"404", {status(404)}, Declined, "The server refused the result of test_0.py (build #7) with 404 Not Found; not kept"},
        {"408", {status(408), status(408), status(408)}, Kept, "Kept the result of test_0.py (build #7) in the outbox"},
        {"429 with Retry-After", {status(429, {{"Retry-After", "2"}})}, Kept,
         "The server asked to wait before the next try of test_0.py (build #7) (429 Too Many Requests, Retry-After 2 s)"},
        {"500", {status(500), status(500), status(500)}, Kept, "Kept the result of test_0.py (build #7) in the outbox"},
        {"503", {status(503), status(503), status(503)}, Kept, "Kept the result of test_0.py (build #7) in the outbox"},
        {"dropped", {drop, drop, drop}, Kept, "Kept the result of test_0.py (build #7) in the outbox"},
        {"Error, then the server goes away", {error, drop, drop}, Kept, "Kept the result"},
        {"unreachable, then Error", {drop, drop, error}, Declined, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        view = RecordingView();
        tests = json::array();
        AddTest();
        json script = json::array();
        for (size_t i = 0; i < row.attempts.size(); ++i) {
            script.push_back(row.attempts[i]);
            script.back()["count"] = i + 1;
        }
        StartServer({{"build", Build(7)}, {"tests", tests}, {"scripts", {{"report", script}}}});
        StartDeliveringCycle(AgentFor(server->Url()));
        ASSERT_TRUE(RunLoopUntil([&] { return AllTestsDone(); }, 20000)) << testing::PrintToString(view.logLines);
        const size_t firstPosts = row.outcome == Accepted ? 1 : row.attempts.size();
        if (row.outcome == Kept) {
            // The next POST, a resend from the outbox, gets the regular "OK".
            ASSERT_TRUE(RunLoopUntil([&] { return Posts(true).size() == 1 && OutboxEntries() == 0; }, 20000))
                << testing::PrintToString(view.logLines);
            RunLoopFor(300);
            EXPECT_EQ(Posts(false), (std::map<std::string, int>{{"100", static_cast<int>(firstPosts) + 1}}));
            EXPECT_EQ(LogsContaining("WARN", "Kept the result of test_0.py"), 1u);
        } else {
            RunLoopFor(600);  // several resend pauses: nothing may follow
            EXPECT_EQ(Posts(false), (std::map<std::string, int>{{"100", static_cast<int>(firstPosts)}}));
            EXPECT_EQ(OutboxEntries(), 0);
            EXPECT_EQ(LogsContaining("WARN", "Kept the result"), 0u);
        }
        EXPECT_EQ(view.HasLog("INFO", "Results sent OK"), row.outcome == Accepted);
        EXPECT_EQ(view.HasLog("WARN", "Failed to post results to the server after retries, for test script: test_0.py"),
                  row.outcome != Accepted);
        if (*row.line) EXPECT_GE(LogsContaining("WARN", row.line), 1u) << testing::PrintToString(view.logLines);
        // A redirect is never followed for a POST.
        for (const json& r : server->Requests()) EXPECT_NE(r["path"], "/moved");
        if (std::string(row.name) == "429 with Retry-After") {
            const auto posts = server->Requests(FakeBuildServer::Report);
            ASSERT_EQ(posts.size(), 2u);
            EXPECT_GE(posts[1]["time_ms"].get<long>() - posts[0]["time_ms"].get<long>(), 1900)
                << "resent before the server's Retry-After";
        }
        cycle.reset();
        server->Stop();
        testsupport::RunLoopFor(10);
    }
}

TEST_F(DeliveryFixture, DamagedAndExpiredEntriesAreSetAsideWithAWarning) {
    StartServer({{"build", Build(7)}});  // a report for another build is answered "Error"
    Outbox box(work / "outbox");
    auto form = [&](int specId, int64_t createdMs, int buildId = 7) {
        ResultForm f =
            MakeResultForm(AgentFor(server->Url()), buildId, specId, "test_x.py", PassingSuite(), "");
        // Made that long ago by every clock: the boot clock too, unless the machine booted since.
        f.createdBootMs -= WallClockMs() - createdMs;
        f.createdMs = createdMs;
        return f;
    };
    const int64_t now = WallClockMs();
    std::string error;
    ASSERT_NE(box.Store(form(100, now - 3000), &error), "") << error;
    ASSERT_NE(box.Store(form(200, now - 2500, 8), &error), "") << error;
    const std::string expired = box.Store(form(101, now - 25LL * 3600 * 1000), &error);
    const std::string cut = box.Store(form(102, now - 2000), &error);
    ASSERT_NE(cut, "");
    const std::string whole = testsupport::ReadFile(cut);
    WriteFile(cut, whole.substr(0, whole.size() / 2));  // as if written without the rename
    WriteFile(work / "outbox/0000000000000001-1-1.result", "not an entry at all");
    ASSERT_EQ(box.Count(), 5);

    // Not started: the outbox goes out anyway.
    StartDeliveringCycle(AgentFor(server->Url()), false);
    ASSERT_TRUE(RunLoopUntil([&] { return box.Count() == 0 && Posts(true).size() == 1; }, 20000))
        << testing::PrintToString(view.logLines);
    RunLoopFor(300);
    EXPECT_EQ(Posts(false), (std::map<std::string, int>{{"100", 1}, {"200", 1}}));
    EXPECT_TRUE(view.HasLog("WARN",
                            "The server declined the result of test_x.py (build #8) with |Error|; removed "
                            "from the outbox"));
    EXPECT_EQ(LogsContaining("WARN", "Skipped the unreadable outbox entry"), 2u);
    EXPECT_EQ(LogsContaining("WARN",
                             "The result of test_x.py (build #7) waited more than 24 hours and was not "
                             "sent; moved to outbox/expired"),
              1u);
    EXPECT_TRUE(log.Contains(
        "Skipped the unreadable outbox entry 0000000000000001-1-1.result (not an outbox entry)"));
    EXPECT_TRUE(FileExists(work / ("outbox/expired/" + expired.substr(expired.rfind('/') + 1))));
    EXPECT_TRUE(FileExists(work / ("outbox/unreadable/" + cut.substr(cut.rfind('/') + 1))));
    EXPECT_FALSE(cycle->Started());
}

// The agent process killed while results wait in its outbox: the next start sends them, once.
TEST_F(DeliveryFixture, ResultsWaitingSurviveAKilledAgent) {
    AddTest();
    AddTest();
    StartServer(
        {{"build", Build(7)}, {"tests", tests}, {"report_outage", {{"from_ms", 0}, {"to_ms", 600000}}}});
    // Everything the child needs is prepared before fork: after it only exec may run.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("TANDREL_DELIVERY_AGENT_URL=" + server->Url());
    env.push_back("TANDREL_DELIVERY_AGENT_WORK=" + work.path());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string childLog = work / "child.log";
    const int logFd = open(childLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(logFd, 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(logFd, 1);
        dup2(logFd, 2);
        execle("/proc/self/exe", "integration_tests", "--gtest_filter=DeliveryAgentProcess.RunsUntilKilled",
               static_cast<char*>(nullptr), envp.data());
        _exit(127);
    }
    close(logFd);
    const bool kept = RunLoopUntil([&] { return OutboxEntries() == 2; }, 60000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(kept) << "the child agent never filled its outbox:\n" << testsupport::ReadFile(childLog);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(Posts(true).empty());

    server->SetReportOutage(0, 0);
    StartDeliveringCycle(AgentFor(server->Url()), false);
    ASSERT_TRUE(RunLoopUntil([&] { return OutboxEntries() == 0 && Posts(true).size() == 2; }, 20000))
        << testing::PrintToString(view.logLines);
    RunLoopFor(300);
    EXPECT_EQ(Posts(true), OncePerTest());
}

// Runs only as the child of the test above.
TEST(DeliveryAgentProcess, RunsUntilKilled) {
    const char* url = std::getenv("TANDREL_DELIVERY_AGENT_URL");
    const char* work = std::getenv("TANDREL_DELIVERY_AGENT_WORK");
    if (!url || !work) GTEST_SKIP() << "runs as a child of ResultsWaitingSurviveAKilledAgent";
    RecordingView view;
    AgentSettings s;
    s.url = url;
    s.name = "agent-1";
    s.build_check_interval = 2;
    s.test_results_dir = std::string(work) + "/results";
    s.execution_path = kFakeTools + ":/usr/bin:/bin";
    s.archive = false;
    s.environment_variables = {{"shop", "SHOP_TOKEN", "t", 0}};
    s.pre_build_commands.resize(6);
    BuildCycle::Options options = CycleOptionsIn(std::string(work));
    options.firstResendMs = 200;
    BuildCycle cycle(view, s, options);
    cycle.StartAgent();
    cycle.StartWorkerThreads();
    RunLoopUntil([] { return false; }, 120000);
}

TEST_F(DeliveryFixture, ImmediateNextTestSkipsOnlyTheSleepAfterAResult) {
    sleepScale = 1.0;  // real sleeps: the build-check interval is 2000 ms
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        immediateNext = on;
        view = RecordingView();
        tests = json::array();
        AddTest();
        AddTest();
        StartServer({{"build", Build(7)}, {"tests", tests}});
        StartDeliveringCycle(AgentFor(server->Url()));
        ASSERT_TRUE(RunLoopUntil([&] { return view.HasLog("INFO", "Build #7 is completed"); }, 30000));

        // From each accepted result to the next next-test request, by the server's clock.
        std::vector<long> gaps, periods;
        long lastNext = -1, okAt = -1;
        for (const json& r : server->Requests()) {
            const long t = r["time_ms"].get<long>();
            if (r["endpoint"] == FakeBuildServer::Report && AnsweredOk(r)) okAt = t;
            if (r["endpoint"] == FakeBuildServer::NextTest) {
                if (okAt >= 0) gaps.push_back(t - okAt);
                if (lastNext >= 0) periods.push_back(t - lastNext);
                okAt = -1;
                lastNext = t;
            }
        }
        ASSERT_EQ(gaps.size(), 2u);
        ASSERT_EQ(periods.size(), 2u);
        if (on) {
            for (long gap : gaps)
                EXPECT_LT(gap, 1000) << "the next test is asked for without the interval sleep";
        } else {
            // As described: one request per build-check interval (2 s, ±10 % jitter), however
            // quickly the test ended.
            for (long period : periods) EXPECT_GE(period, 1750);
        }
        cycle.reset();
        server->Stop();
    }
}

// A server that accepts the POST and then says nothing, or drips a byte every 0.9 s: the main
// loop keeps turning, and each attempt ends at its deadline.
TEST_F(DeliveryFixture, SlowServersNeitherFreezeTheLoopNorHoldTheAttempt) {
    attemptDeadlineMs = 1500;
    struct Row {
        const char* name;
        json entry;
    } rows[] = {
        {"silent", {{"delay_ms", 600000}, {"body", "too late"}}},
        {"drip-feeding", {{"drip_ms", 900}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        view = RecordingView();
        tests = json::array();
        AddTest();
        json entry = row.entry;
        entry["count"] = json::array({1, 3});
        StartServer({{"build", Build(7)}, {"tests", tests}, {"scripts", {{"report", {entry}}}}});
        StartDeliveringCycle(AgentFor(server->Url()));

        auto last = std::chrono::steady_clock::now();
        double longestMs = 0;
        const bool sent = RunLoopUntil(
            [&] {
                auto now = std::chrono::steady_clock::now();
                longestMs =
                    std::max(longestMs, std::chrono::duration<double, std::milli>(now - last).count());
                last = now;
                // The outbox too: a row that ends while its resend's answer is still on the way
                // leaves the entry behind, and the next row would start by resending it.
                return AllTestsDone() && Posts(true).size() == 1 && OutboxEntries() == 0;
            },
            40000);
        ASSERT_TRUE(sent) << testing::PrintToString(view.logLines);
        EXPECT_LT(longestMs, 1000) << "the loop waited on the network";

        std::vector<long> starts;
        for (const json& r : server->Requests(FakeBuildServer::Report))
            starts.push_back(r["time_ms"].get<long>());
        ASSERT_GE(starts.size(), 4u);
        // Each slow attempt ends at its 1.5 s deadline, the next follows after the 10 ms retry wait.
        for (size_t i = 1; i < 3; ++i) {
            EXPECT_GE(starts[i] - starts[i - 1], 1400);
            EXPECT_LT(starts[i] - starts[i - 1], 4000);
        }
        EXPECT_TRUE(log.Contains("test result failed: Timeout was reached"));
        EXPECT_EQ(LogsContaining("WARN", "Kept the result of test_0.py"), 1u);
        cycle.reset();
        server->Stop();
    }
}
