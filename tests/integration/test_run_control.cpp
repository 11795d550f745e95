// Run control against the fake build server with stand-in test scripts: the per-test time limit,
// ending a test's whole process group (TERM, grace, KILL), stop requests and stop signals, and
// the group a killed agent left behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "CycleFixture.h"
#include "core/config/AppPaths.h"
#include "core/run/process/ProcessGroup.h"

using nlohmann::json;
using testsupport::ReadFile;
using testsupport::RunLoopUntil;
using testsupport::WriteFile;
using Clock = std::chrono::steady_clock;

namespace {

std::string Suite(int tests, int failures) {
    return "<?xml version=\"1.0\"?>\n<testsuite name=\"s\" tests=\"" + std::to_string(tests) +
           "\" failures=\"" + std::to_string(failures) +
           "\" errors=\"0\" time=\"0.5\" timestamp=\"2024-01-02T03:04:05\"></testsuite>\n";
}

// Alive and not a zombie.
bool Running(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

// Every pid a script wrote into its pid file, one per line.
std::vector<long> PidsIn(const std::string& path) {
    std::vector<long> pids;
    std::istringstream in(ReadFile(path));
    for (long pid; in >> pid;) pids.push_back(pid);
    return pids;
}

// A view that also notes when each log line arrived.
struct TimedView : RecordingView {
    std::vector<Clock::time_point> logTimes;
    void AppendLog(const std::string& level, const std::string& text) override {
        RecordingView::AppendLog(level, text);
        logTimes.push_back(Clock::now());
    }
    // When the first line with this text arrived; time_point{} when none did.
    Clock::time_point TimeOf(const std::string& level, const std::string& text) const {
        for (size_t i = 0; i < logLines.size(); ++i)
            if (logLines[i] == std::make_pair(level, text)) return logTimes[i];
        return {};
    }
};

struct RunControlFixture : CycleFixture {
    TimedView timed;
    json tests = json::array();
    std::string pidFile;

    void SetUp() override {
        CycleFixture::SetUp();
        pidFile = work / "pids";
    }

    // The script runs under the fake pytest as "sh SCRIPT" (the group leader); it notes its own
    // pid first, so the test can tell whether anything of it is left.
    void AddTest(const std::string& specFile, const std::string& body) {
        WriteFile(work / ("checkout/spec/" + specFile), "echo $$ >> '" + pidFile + "'\n" + body);
        tests.push_back({{"spec_file", specFile}, {"spec_id", 100 + static_cast<int>(tests.size())}});
    }

    AgentSettings RunSettings(int timeout, int grace) const {
        AgentSettings s = Settings(server->Url());
        s.execution_path = kFakeTools + ":/usr/bin:/bin";
        s.test_timeout = timeout;
        s.kill_grace = grace;
        return s;
    }

    void Start(const AgentSettings& settings) {
        cycle = std::make_unique<BuildCycle>(timed, settings, CycleOptionsIn(work.path()));
        cycle->StartAgent();
        cycle->StartWorkerThreads();
    }

    std::vector<json> ReportsFor(int specId) const {
        std::vector<json> found;
        for (const auto& r : server->Requests(FakeBuildServer::Report))
            for (const auto& part : r["parts"])
                if (part["name"] == "spec_id" && part["content"] == std::to_string(specId))
                    found.push_back(r);
        return found;
    }

    static std::string ResultXml(const json& report) {
        for (const auto& part : report["parts"])
            if (part["name"] == "result_xml") return part.value("content", "");
        return {};
    }

    std::vector<long> LeftRunning() const {
        std::vector<long> left;
        for (long pid : PidsIn(pidFile))
            if (Running(pid)) left.push_back(pid);
        return left;
    }

    void KillLeftovers() {
        for (long pid : PidsIn(pidFile)) kill(static_cast<pid_t>(pid), SIGKILL);
    }

    void TearDown() override {
        KillLeftovers();
        CycleFixture::TearDown();
    }
};

}  // namespace

// The table: (limit, grace, what the test does) -> what was posted, how long from the limit to the
// posted result, and that nothing of the test is left running.
TEST_F(RunControlFixture, TimeLimitTable) {
    const std::string ignoreTerm = "trap '' TERM\n";
    struct Row {
        const char* name;
        int limit, grace;
        std::string body;
        // "junit": the JUnit file is posted; otherwise the exact TEST_LOAD_ERROR text.
        std::string posted;
        bool limitHit;
        double minSeconds;  // from the limit line to the posted result, at least (KILL waits for the grace)
    } rows[] = {
        {"ends in time", 2, 1, "sleep 0.2\ncat > \"$OUT\" <<'X'\n" + Suite(1, 0) + "X\n", "junit", false, 0},
        {"no limit (0) lets a slow test finish", 0, 1,
         "sleep 1.5\ncat > \"$OUT\" <<'X'\n" + Suite(1, 0) + "X\n", "junit", false, 0},
        {"ends on TERM", 1, 2, "sleep 30\n", "the test exceeded the time limit of 1 s", true, 0},
        {"ignores TERM: KILL after the grace", 1, 1, ignoreTerm + "sleep 30\n",
         "the test exceeded the time limit of 1 s", true, 0.9},
        {"ignores TERM, grace 0: KILL at once", 1, 0, ignoreTerm + "sleep 30\n",
         "the test exceeded the time limit of 1 s", true, 0},
        {"grandchild holds the pipe", 1, 1, "sleep 30 &\necho $! >> '" + pidFile + "'\nsleep 30\n",
         "the test exceeded the time limit of 1 s", true, 0},
        {"grandchild ignores TERM and holds the pipe after the test itself ended", 1, 1,
         "(trap '' TERM; exec sleep 30) &\necho $! >> '" + pidFile + "'\nsleep 30\n",
         "the test exceeded the time limit of 1 s", true, 0.9},
        {"leaves a JUnit file, then hangs", 1, 1, "cat > \"$OUT\" <<'X'\n" + Suite(3, 1) + "X\nsleep 30\n",
         "junit", true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        timed = TimedView();
        tests = json::array();
        unlink(pidFile.c_str());
        AddTest("test_limit.py", row.body);
        AddTest("test_next.py", "cat > \"$OUT\" <<'X'\n" + Suite(1, 0) + "X\n");
        StartServer({{"build", Build(7)}, {"tests", tests}});
        Start(RunSettings(row.limit, row.grace));

        Clock::time_point posted{};
        ASSERT_TRUE(RunLoopUntil(
            [&] {
                if (posted == Clock::time_point{} && !ReportsFor(100).empty()) posted = Clock::now();
                return timed.CountLog("INFO", "Get ready for next test") == 2;
            },
            30000))
            << testing::PrintToString(timed.logLines);

        std::string limitLine =
            "Test test_limit.py exceeded the time limit of " + std::to_string(row.limit) + " s; stopping it";
        EXPECT_EQ(timed.HasLog("WARN", limitLine), row.limitHit);
        auto reports = ReportsFor(100);
        ASSERT_EQ(reports.size(), 1u);
        std::string doc = ResultXml(reports[0]);
        if (row.posted == "junit") {
            EXPECT_NE(doc.find("<testsuite"), std::string::npos) << doc;
        } else {
            EXPECT_EQ(json::parse(doc), (json{{"TEST_LOAD_ERROR", row.posted}}));
        }
        ASSERT_GE(timed.rows.size(), 1u);
        EXPECT_EQ(timed.rows[0].passed, !row.limitHit) << "a test ended by the limit is never OK";
        if (row.limitHit) {
            ASSERT_EQ(timed.endedRowReasons.size(), 1u);
            EXPECT_EQ(timed.endedRowReasons[0], "Time limit");
            double seconds = std::chrono::duration<double>(posted - timed.TimeOf("WARN", limitLine)).count();
            std::printf("[ figures  ] %-72s limit %d s, grace %d s: posted %.3f s after the limit\n",
                        row.name, row.limit, row.grace, seconds);
            EXPECT_GE(seconds, row.minSeconds);
            EXPECT_LT(seconds, row.grace + 10.0) << "ending the group must not wait for the test";
        }
        EXPECT_EQ(ReportsFor(101).size(), 1u) << "the build goes on with the next test";
        EXPECT_EQ(LeftRunning(), std::vector<long>{}) << "nothing of the test is left running";
        EXPECT_FALSE(FileExists(work / "test-process-group")) << "the group record goes with the test";
        KillLeftovers();
        cycle.reset();
        server->Stop();
    }
}

TEST_F(RunControlFixture, StopAfterCurrentTestLetsTheTestFinishThenStops) {
    AddTest("test_slow.py", "sleep 1\ncat > \"$OUT\" <<'X'\n" + Suite(2, 0) + "X\n");
    AddTest("test_never.py", "true\n");
    StartServer({{"build", Build(7)}, {"tests", tests}});
    Start(RunSettings(60, 1));
    ASSERT_TRUE(RunLoopUntil([&] { return timed.HasLog("INFO", "Execute test: test_slow.py"); }, 20000));
    size_t nextTestRequests = server->RequestCount(FakeBuildServer::NextTest);
    cycle->StopAfterCurrentTest(/*quitWhenDone=*/false);
    EXPECT_TRUE(timed.HasLog("INFO", "Stopping after the current test"));
    EXPECT_EQ(timed.statusTexts.back(), "Stopping after the current test");
    ASSERT_TRUE(RunLoopUntil([&] { return timed.HasLog("INFO", "Test handled; the agent stays stopped"); }, 20000));
    EXPECT_FALSE(timed.HasLog("INFO", "Get ready for next test"));
    testsupport::RunLoopFor(500);  // several build-thread cycles
    EXPECT_EQ(ReportsFor(100).size(), 1u);
    EXPECT_TRUE(timed.HasLog("PASS", "2 tests pass OK")) << "the test ran to its own end";
    EXPECT_EQ(server->RequestCount(FakeBuildServer::NextTest), nextTestRequests)
        << "no further test asked for";
    EXPECT_FALSE(cycle->Started());
    EXPECT_EQ(timed.statusTexts.back(), "Stopped");
    EXPECT_EQ(timed.quitRequests, 0);
}

TEST_F(RunControlFixture, StopSignals) {
    struct Row {
        const char* name;
        int signals;
        bool testRunning;
    } rows[] = {
        {"one signal while idle: quit at once", 1, false},
        {"one signal during a test: it finishes, is posted, then quit", 1, true},
        {"two signals during a test: it is ended at once, posted, then quit", 2, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        timed = TimedView();
        tests = json::array();
        unlink(pidFile.c_str());
        // Ignores TERM: only KILL after the grace ends it, so the second signal's work shows.
        std::string ready = work / "ready";
        unlink(ready.c_str());
        AddTest("test_run.py",
                "trap '' TERM\ntouch '" + ready + "'\nsleep 2.5\ncat > \"$OUT\" <<'X'\n" + Suite(1, 0) + "X\n");
        AddTest("test_never.py", "true\n");
        StartServer({{"build", row.testRunning ? Build(7) : json(nullptr)}, {"tests", tests}});
        Start(RunSettings(60, 1));
        if (row.testRunning)
            ASSERT_TRUE(RunLoopUntil([&] { return FileExists(ready); }, 20000)) << "TERM is ignored from here on";
        else
            testsupport::RunLoopFor(200);
        auto start = Clock::now();
        for (int i = 0; i < row.signals; ++i) cycle->HandleStopSignal();
        ASSERT_TRUE(RunLoopUntil([&] { return timed.quitRequests > 0; }, 20000));
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("[ figures  ] %-72s quit asked %.3f s after the signal\n", row.name, seconds);
        EXPECT_EQ(timed.quitRequests, 1);
        EXPECT_TRUE(timed.HasLog("INFO", "Stopping after the current test"));
        if (row.testRunning) {
            auto reports = ReportsFor(100);
            ASSERT_EQ(reports.size(), 1u) << "the running test's result is posted before the quit";
            EXPECT_TRUE(ReportsFor(101).empty()) << "no further test after the signal";
            std::string doc = ResultXml(reports[0]);
            if (row.signals == 1) {
                EXPECT_NE(doc.find("<testsuite"), std::string::npos);
            } else {
                EXPECT_EQ(json::parse(doc), (json{{"TEST_LOAD_ERROR", "the test was stopped on the agent"}}));
                EXPECT_EQ(timed.endedRowReasons, std::vector<std::string>{"Stopped"});
                EXPECT_GE(seconds, 0.9) << "TERM first; KILL only after the grace";
            }
            EXPECT_EQ(LeftRunning(), std::vector<long>{});
        } else {
            EXPECT_LT(seconds, 2.0);
        }
        cycle.reset();
        server->Stop();
    }
}

TEST_F(RunControlFixture, DashboardStopAndQuitEndTheRunningTest) {
    // Stop: the test's group is ended and the server hears that it was stopped.
    AddTest("test_hang.py", "sleep 30 &\necho $! >> '" + pidFile + "'\nsleep 30\n");
    AddTest("test_never.py", "true\n");
    StartServer({{"build", Build(7)}, {"tests", tests}});
    Start(RunSettings(60, 1));
    ASSERT_TRUE(RunLoopUntil([&] { return timed.HasLog("INFO", "Execute test: test_hang.py"); }, 20000));
    ASSERT_TRUE(RunLoopUntil([&] { return PidsIn(pidFile).size() == 2; }, 5000));
    cycle->StopAgent();
    ASSERT_TRUE(RunLoopUntil([&] { return timed.HasLog("INFO", "Test handled; the agent stays stopped"); }, 10000));
    RunLoopUntil([&] { return !timed.statusTexts.empty() && timed.statusTexts.back() == "Stopped"; }, 2000);
    EXPECT_EQ(timed.statusTexts.back(), "Stopped") << "Stop and Stop after this test end in the same words";
    auto reports = ReportsFor(100);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(json::parse(ResultXml(reports[0])),
              (json{{"TEST_LOAD_ERROR", "the test was stopped on the agent"}}));
    EXPECT_EQ(LeftRunning(), std::vector<long>{});
    testsupport::RunLoopFor(300);
    EXPECT_TRUE(ReportsFor(101).empty());

    // Quit (the cycle goes away) during a test and during a local run: nothing is left.
    cycle->StartAgent();
    ASSERT_TRUE(RunLoopUntil([&] { return timed.CountLog("INFO", "Get ready for next test") == 1; }, 20000));
    unlink(pidFile.c_str());
    std::string local = work / "local/spec/test_local.py";
    MkDir(work / "local");
    MkDir(work / "local/spec");
    WriteFile(local, "echo $$ >> '" + pidFile + "'\ntrap '' TERM\nsleep 30 &\necho $! >> '" + pidFile +
                         "'\nsleep 30\n");
    cycle->VerifyTest("", local);
    ASSERT_TRUE(RunLoopUntil([&] { return PidsIn(pidFile).size() == 2; }, 5000));
    EXPECT_TRUE(cycle->TestProcessesRunning());
    cycle.reset();
    EXPECT_EQ(LeftRunning(), std::vector<long>{});
}

TEST_F(RunControlFixture, LocalRunsGetTheTimeLimit) {
    std::string local = work / "local/spec/test_local.py";
    MkDir(work / "local");
    MkDir(work / "local/spec");
    WriteFile(local, "echo $$ >> '" + pidFile + "'\necho started\nsleep 30\n");
    StartServer({{"build", nullptr}, {"tests", tests}});
    Start(RunSettings(1, 1));
    cycle->VerifyTest("", local);
    ASSERT_TRUE(RunLoopUntil([&] { return timed.runButton.size() >= 2 && timed.runButton.back(); }, 10000));
    EXPECT_TRUE(timed.HasLog("WARN", "Local test run exceeded the time limit of 1 s; stopping it"));
    EXPECT_EQ(LeftRunning(), std::vector<long>{});
}

TEST_F(RunControlFixture, OrphanOfAKilledAgentIsEndedBeforePolling) {
    // A test group whose agent is gone: a child of ours that ignores TERM, in a group of its own.
    pid_t orphan = fork();
    if (orphan == 0) {
        setpgid(0, 0);
        signal(SIGTERM, SIG_IGN);
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(orphan, 0);
    setpgid(orphan, orphan);
    ASSERT_TRUE(RunLoopUntil([&] { return ProcessStartTime(orphan) != 0; }, 2000));
    // The dead agent: a process that has ended (this test's own child, reaped).
    pid_t deadAgent = fork();
    if (deadAgent == 0) _exit(0);
    waitpid(deadAgent, nullptr, 0);
    WriteFile(work / "test-process-group", std::to_string(deadAgent) + " " + std::to_string(orphan) + " " +
                                               std::to_string(ProcessStartTime(orphan)) + "\n");

    StartServer({{"build", nullptr}, {"tests", tests}});
    auto start = Clock::now();
    Start(RunSettings(60, 1));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(timed.HasLog("WARN", "Ending test processes (group " + std::to_string(orphan) +
                                         ") left running by an earlier agent"));
    // The threads, and with them the first poll, start only after this returned.
    int status = 0;
    EXPECT_EQ(waitpid(orphan, &status, WNOHANG), orphan) << "the orphan was ended before polling began";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_GE(seconds, 0.9) << "TERM first, KILL only after the grace";
    EXPECT_FALSE(FileExists(work / "test-process-group"));

    // A record naming a living agent, or a leader that is a different process now, is left alone.
    pid_t other = fork();
    if (other == 0) {
        setpgid(0, 0);
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(other, other);
    ASSERT_TRUE(RunLoopUntil([&] { return ProcessStartTime(other) != 0; }, 2000));
    for (std::string record : {std::to_string(getppid()) + " " + std::to_string(other) + " " +
                                   std::to_string(ProcessStartTime(other)),
                               std::to_string(deadAgent) + " " + std::to_string(other) + " 12345"}) {
        SCOPED_TRACE(record);
        cycle.reset();
        WriteFile(work / "test-process-group", record + "\n");
        Start(RunSettings(60, 1));
        EXPECT_TRUE(Running(other));
    }
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

// What the test made is its result whatever time the file system gave it (a clock stepped back
// while it ran); a screenshot that lay in the folder before the test is not sent, whatever its
// time says.
TEST_F(RunControlFixture, WhatTheTestMadeIsItsResultWhateverTheFileTimes) {
    MkDir(work / "results/screenshots");
    WriteFile(work / "results/screenshots/old.png", "OLD");
    struct timespec times[2] = {{4102444800, 0}, {4102444800, 0}};  // 2100: later than any test
    utimensat(AT_FDCWD, (work / "results/screenshots/old.png").c_str(), times, 0);
    // Writes its result, then dates it back as a clock stepped back would have.
    AddTest("test_backdated.py", "cat > \"$OUT\" <<'X'\n" + Suite(1, 0) + "X\ntouch -d '2001-09-09' \"$OUT\"\n");
    AddTest("test_fresh.py", "mkdir -p '" + (work / "results/screenshots") + "'\nprintf 'NEW' > '" +
                                 (work / "results/screenshots/new.png") +
                                 "'\ncat > \"$OUT\" <<'X'\n" + Suite(1, 0) + "X\n");
    StartServer({{"build", Build(7)}, {"tests", tests}});
    Start(RunSettings(60, 1));
    ASSERT_TRUE(RunLoopUntil([&] { return timed.CountLog("INFO", "Get ready for next test") == 2; }, 20000));
    EXPECT_FALSE(timed.HasLog("WARN", "Test result xml file " + (work / "results/SPEC.result.xml") +
                                          " was written before the test started; it is not this test's result"));
    const auto backdated = ReportsFor(100);
    ASSERT_EQ(backdated.size(), 1u);
    EXPECT_NE(ResultXml(backdated[0]).find("<testsuite"), std::string::npos) << "the test's own result is posted";
    EXPECT_TRUE(timed.HasLog("WARN", "Screenshot " + (work / "results/screenshots/old.png") +
                                         " is older than the test; not sent"));
    EXPECT_FALSE(timed.HasLog("WARN", "Screenshot " + (work / "results/screenshots/new.png") +
                                          " is older than the test; not sent"));
    const auto fresh = ReportsFor(101);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0].dump().find("\"screenshot_zip\""), std::string::npos) << "the test's screenshot goes along";
}

// A newer build offered one second into a 3 s test: that test completes and is reported once
// under its own build and spec with its own result; the newer build's tests start only after it,
// and never two test processes run at once.
TEST_F(RunControlFixture, NewerBuildDuringATestWaitsForItsResult) {
    const std::string stamps = work / "stamps";
    auto body = [&](const std::string& name, double seconds, const std::string& marker) {
        return "echo \"start " + name + " $(date +%s%N)\" >> '" + stamps + "'\n" + "sleep " + std::to_string(seconds) +
               "\nprintf '<?xml version=\"1.0\"?>\\n<testsuite name=\"" + marker +
               "\" tests=\"1\" failures=\"0\" errors=\"0\" time=\"1\"></testsuite>\\n' > \"$OUT\"\n" + "echo \"end " +
               name + " $(date +%s%N)\" >> '" + stamps + "'\n";
    };
    AddTest("slow_test.py", body("slow", 3, "slow-of-build-7"));
    json build8Tests = json::array();
    for (int i = 0; i < 3; ++i) {
        const std::string name = "new" + std::to_string(i);
        WriteFile(work / ("checkout/spec/" + name + "_test.py"), body(name, 0.2, name + "-of-build-8"));
        build8Tests.push_back({{"spec_file", name + "_test.py"}, {"spec_id", 800 + i}});
    }
    StartServer({{"build", Build(7)}, {"tests", tests}});
    Start(RunSettings(60, 2));

    ASSERT_TRUE(RunLoopUntil([&] { return ReadFile(stamps).find("start slow") != std::string::npos; }, 15000));
    RunLoopUntil([] { return false; }, 1000);
    server->SetBuild(Build(8));
    server->SetNextTests(build8Tests);
    ASSERT_TRUE(RunLoopUntil([&] { return ReportsFor(802).size() == 1; }, 30000)) << ReadFile(stamps);
    RunLoopUntil([] { return false; }, 300);

    // The dashboard showed the new build number while the old test still ran.
    EXPECT_NE(std::find(timed.builds.begin(), timed.builds.end(), 8), timed.builds.end());

    // Every post of the slow test carries its own build and result. (This fake server answers
    // "Error" for a build that is no longer its current one, so the sender tries three times.)
    const auto slow = ReportsFor(100);
    ASSERT_GE(slow.size(), 1u) << "the running test's result is posted";
    for (const auto& report : slow) {
        EXPECT_NE(ResultXml(report).find("slow-of-build-7"), std::string::npos);
        EXPECT_EQ(report.value("build_id", ""), "7");
    }
    for (int i = 0; i < 3; ++i) {
        const auto reports = ReportsFor(800 + i);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].value("build_id", ""), "8");
        EXPECT_NE(ResultXml(reports[0]).find("new" + std::to_string(i) + "-of-build-8"), std::string::npos);
    }

    // Start and end stamps: every test ends before the next one starts, the slow test first.
    std::istringstream lines(ReadFile(stamps));
    std::vector<std::pair<std::string, std::string>> events;
    for (std::string what, name, ns; lines >> what >> name >> ns;) events.emplace_back(what, name);
    ASSERT_EQ(events.size(), 8u) << ReadFile(stamps);
    EXPECT_EQ(events[0], std::make_pair(std::string("start"), std::string("slow")));
    EXPECT_EQ(events[1], std::make_pair(std::string("end"), std::string("slow")));
    for (size_t i = 0; i < events.size(); i += 2) {
        EXPECT_EQ(events[i].first, "start");
        EXPECT_EQ(events[i + 1].first, "end");
        EXPECT_EQ(events[i].second, events[i + 1].second) << "two tests ran at once";
    }
}
