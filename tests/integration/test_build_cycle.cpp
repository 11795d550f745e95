// The build cycle without a window: worker threads, events and the view, against the fake
// build server on loopback.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/cycle/view/AgentStatus.h"
#include "core/cycle/BuildCycle.h"
#include "core/cycle/threads/BuildThread.h"
#include "core/cycle/threads/IdleCheckThread.h"
#include "core/server/TransferAbort.h"
#include "CycleFixture.h"
#include "support/TestSupport.h"

using nlohmann::json;
using testsupport::RunLoopFor;
using testsupport::RunLoopUntil;
using testsupport::TempDir;

namespace {

// A port on 127.0.0.1 where nothing listens.
int UnusedLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

TEST_F(CycleFixture, StoppedAgentSendsNoRequestAndIsNeverShownOnline) {
    StartServer({{"build", Build(7)}});
    StartCycle(Settings(server->Url()), /*start=*/false);
    RunLoopFor(400);
    EXPECT_EQ(server->Requests().size(), 0u);
    // Nothing was checked: the indicator keeps its first (offline) look, no report says otherwise.
    for (bool online : view.onlineReports) EXPECT_FALSE(online) << "not started: shown offline";
}

TEST_F(CycleFixture, UnreachableServerBacksOffWithStatusTexts) {
    StartCycle(Settings("http://127.0.0.1:" + std::to_string(UnusedLoopbackPort())));
    // The pauses grow by a tenth of the 10 s base after each failure, each with ±10 % jitter.
    const std::string prefix = "Couldn't connect to server, check again in ";
    std::vector<int> seconds;
    ASSERT_TRUE(RunLoopUntil(
        [&] {
            seconds = AnnouncedPauses(prefix);
            return seconds.size() >= 3;
        },
        10000));
    const int low[] = {9, 10, 11}, high[] = {12, 13, 14};
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(seconds[i], low[i]) << i;
        EXPECT_LE(seconds[i], high[i]) << i;
    }
    ASSERT_FALSE(view.labelColours.empty());
    EXPECT_EQ(view.labelColours.back(), ServerLabelColour::DarkRed);
    EXPECT_TRUE(view.HasLog("WARN", "Build check failed: Couldn't connect to server"))
        << "the failure reaches the Log page";
    EXPECT_EQ(view.CountLog("WARN", "Build check failed: Couldn't connect to server"), 1u) << "once, not per poll";
    for (bool online : view.onlineReports) EXPECT_FALSE(online) << "never online without an answer";
}

// Each server answer × what the user sees: the status text, the label colour, the online
// indicator and the Log page agree.
TEST_F(CycleFixture, ServerAnswersShowOnTheStatusBar) {
    struct Row {
        const char* name;
        json answer;
        std::string status;  // a prefix: pauses carry ±10 % jitter
        ServerLabelColour colour;
        bool online;
        std::string logLine;  // a WARN line on the Log page; empty: none
    } rows[] = {
        {"idle", {{"error", "Idle"}}, "Idle", ServerLabelColour::Default, true, ""},
        {"none", {{"error", "None"}}, "Idle", ServerLabelColour::Default, true, ""},
        {"refused", {{"error", "Agent Not Allowed"}}, "Agent Not Allowed", ServerLabelColour::Green, true, ""},
        {"server problem", {{"error", "Database down"}}, "Database down, check again in ", ServerLabelColour::DarkRed,
         false, "Build check failed: Database down"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        view = RecordingView();
        StartServer({{"no_build", row.answer}});
        StartCycle(Settings(server->Url()));
        auto shown = [&] {
            for (const std::string& text : view.statusTexts)
                if (text.rfind(row.status, 0) == 0) return true;
            return false;
        };
        EXPECT_TRUE(RunLoopUntil(shown, 5000));
        ASSERT_FALSE(view.labelColours.empty());
        EXPECT_EQ(view.labelColours.back(), row.colour);
        EXPECT_TRUE(RunLoopUntil([&] { return !view.onlineReports.empty() && view.onlineReports.back() == row.online; },
                                 5000));
        if (!row.logLine.empty())
            EXPECT_EQ(view.CountLog("WARN", row.logLine), 1u);
        else
            EXPECT_TRUE(view.logLines.empty()) << testing::PrintToString(view.logLines);
        cycle.reset();
        server->Stop();
    }
}

TEST_F(CycleFixture, JoinsABuildThenEndsItOnInvalidNil) {
    StartServer({{"build", Build(7)}, {"tests", json::array()}});
    StartCycle(Settings(server->Url()));
    ASSERT_TRUE(RunLoopUntil([&] { return view.HasLog("BUILD", "New build #7 for shop"); }, 5000));
    RunLoopFor(20);
    EXPECT_TRUE(view.HasStatus("New Build: 7")) << testing::PrintToString(view.statusTexts);
    EXPECT_TRUE(view.HasStatus("Prepare ..."));
    EXPECT_TRUE(log.Has("[BUILD]: New build #7 for shop"));
    EXPECT_TRUE(log.Has("[ IDLE] Potential build: 7"));
    // The build's pre-build step runs and the agent becomes ready, then the server has no test.
    ASSERT_TRUE(RunLoopUntil([&] { return view.HasLog("INFO", "Build #7 is completed"); }, 5000));
    EXPECT_TRUE(view.HasLog("INFO", "Running pre build commands for App: shop"));
    EXPECT_EQ(cycle->State(), AgentStatus::Idle);
    EXPECT_EQ(cycle->CurrentBuild().build_id, 0);
    EXPECT_GE(view.clears, 1);
    auto nextTests = server->Requests(FakeBuildServer::NextTest);
    ASSERT_FALSE(nextTests.empty());
    EXPECT_EQ(nextTests[0]["path"], "/parallel/builds/7/next_test");
}

TEST_F(CycleFixture, BuildForAnotherApplicationIsIgnored) {
    StartServer({{"build", Build(9, " blog ")}});
    StartCycle(Settings(server->Url()));
    ASSERT_TRUE(RunLoopUntil([&] { return log.Has("[Warning] The agent does not support App: blog, ignore!"); }, 5000));
    RunLoopFor(200);
    EXPECT_EQ(cycle->State(), AgentStatus::Idle);
    EXPECT_EQ(cycle->CurrentBuild().build_id, 0);
    EXPECT_EQ(server->RequestCount(FakeBuildServer::NextTest), 0u);
}

// A variable added and applied after the threads started (the window opens them at once; the
// user adds the variable, applies, then starts) counts for the very first build check.
TEST_F(CycleFixture, ApplicationsAppliedAfterThreadStartCountForTheNextPoll) {
    StartServer({{"build", Build(21)}, {"tests", json::array()}});
    AgentSettings none = Settings(server->Url());
    none.environment_variables.clear();
    testsupport::CaptureStdout out;
    StartCycle(none, false);
    // The idle thread has read its settings once it says it started.
    ASSERT_TRUE(RunLoopUntil([&] { return out.Peek().find("[ IDLE] thread starting") != std::string::npos; }, 5000));
    cycle->ApplySettings(Settings(server->Url()));
    cycle->StartAgent();
    ASSERT_TRUE(RunLoopUntil([&] { return view.HasLog("BUILD", "New build #21 for shop"); }, 5000))
        << out.Peek();
    EXPECT_FALSE(log.Has("[Warning] The agent does not support App: shop, ignore!"));
    for (const auto& line : view.logLines) EXPECT_EQ(line.second.find("is not taken"), std::string::npos) << line.second;
}

// A build whose folders this machine lacks is refused at every poll, but said once per build and
// missing folder: the described warning, and a line naming the folder and what to do, on the Log
// page, in the activity log and on the console. The Dashboard never shows it as taken; a new
// build id is said again, and once the folder exists the build is taken.
TEST_F(CycleFixture, MissingCheckoutOrTestFolderIsSaidOncePerBuildAndNotShownAsTaken) {
    auto counted = [](const std::vector<std::string>& lines, const std::string& text) {
        return std::count(lines.begin(), lines.end(), text);
    };
    auto countIn = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    struct Row {
        const char* name;
        std::string workDir, testsDir, missing, warning, notTaken;
    } rows[] = {
        {"checkout", work / "nowhere", "spec", work / "nowhere",
         "shop's checked out directory: " + (work / "nowhere") + " not exists on the agent machine",
         "is not taken: its checkout folder " + (work / "nowhere") +
             " does not exist on this machine; check it out there or correct the build's folder on the server"},
        {"tests", work / "checkout", "missing", work / "checkout/missing",
         "shop's test directory: " + (work / "checkout/missing") + " not exists on the agent machine",
         "is not taken: its test folder " + (work / "checkout/missing") +
             " does not exist on this machine; add it to the checkout there or correct the build's test folder "
             "on the server"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        view = RecordingView();
        LogRecorder activity;
        json build = Build(5);
        build["agent_work_dir"] = row.workDir;
        build["ui_tests_dir"] = row.testsDir;
        // A test left to hand out: the server goes on offering the build at every poll.
        StartServer({{"build", build}, {"tests", json::array({{{"spec_file", "never.rb"}, {"spec_id", 1}}})}});
        const std::string said5 = "Build 5 of application \"shop\" " + row.notTaken;
        std::string printed;
        {
            // Captured only while waiting: a failure's own report goes to standard output too.
            testsupport::CaptureStdout out;
            StartCycle(Settings(server->Url()));
            RunLoopUntil([&] { return view.HasLog("WARN", said5); }, 5000);
            // Several more polls of the same build.
            const size_t polls = server->RequestCount(FakeBuildServer::Building);
            RunLoopUntil([&] { return server->RequestCount(FakeBuildServer::Building) >= polls + 4; }, 5000);
            RunLoopFor(50);
            printed = out.Text();
        }
        ASSERT_TRUE(view.HasLog("WARN", said5)) << testing::PrintToString(view.logLines);
        EXPECT_GE(counted(activity.Messages(), "[ IDLE] Potential build: 5"), 4) << "offered at every poll";
        EXPECT_EQ(view.CountLog("WARN", row.warning), 1u);
        EXPECT_EQ(view.CountLog("WARN", said5), 1u);
        EXPECT_EQ(counted(activity.Messages(), "[ WARN]: " + row.warning + ", ignore the build."), 1);
        EXPECT_EQ(counted(activity.Messages(), "[WARN] " + said5), 1);
        EXPECT_EQ(countIn(printed, "|WARN|" + said5 + "\n"), 1u) << printed;
        EXPECT_EQ(cycle->State(), AgentStatus::Idle);
        EXPECT_EQ(cycle->CurrentBuild().build_id, 0);
        EXPECT_TRUE(view.builds.empty()) << "the dashboard shows no build number: " << testing::PrintToString(view.builds);
        EXPECT_FALSE(view.HasStatus("New Build: 5")) << testing::PrintToString(view.statusTexts);
        EXPECT_TRUE(view.HasStatus(said5));
        EXPECT_EQ(server->RequestCount(FakeBuildServer::NextTest), 0u);

        // Another build with the same missing folder is said again, once.
        json next = build;
        next["build_id"] = 6;
        server->SetBuild(next);
        const std::string said6 = "Build 6 of application \"shop\" " + row.notTaken;
        ASSERT_TRUE(RunLoopUntil([&] { return view.HasLog("WARN", said6); }, 5000));
        const size_t polls6 = server->RequestCount(FakeBuildServer::Building);
        ASSERT_TRUE(RunLoopUntil([&] { return server->RequestCount(FakeBuildServer::Building) >= polls6 + 3; }, 5000));
        RunLoopFor(50);
        EXPECT_EQ(view.CountLog("WARN", said6), 1u);
        EXPECT_EQ(view.CountLog("WARN", row.warning), 2u) << "the described line once per build";

        // The folder checked out meanwhile: the next poll takes the build.
        MkDir(row.missing);
        MkDir(row.missing + "/spec");
        ASSERT_TRUE(RunLoopUntil([&] { return cycle->CurrentBuild().build_id == 6; }, 5000));
        EXPECT_TRUE(RunLoopUntil([&] { return view.HasLog("BUILD", "New build #6 for shop"); }, 2000));
        EXPECT_TRUE(RunLoopUntil([&] { return view.HasStatus("New Build: 6"); }, 2000));
        EXPECT_TRUE(RunLoopUntil([&] { return !view.builds.empty() && view.builds.back() == 6; }, 2000));
        cycle.reset();
        server->Stop();
        std::filesystem::remove_all(row.missing);
    }
}

TEST_F(CycleFixture, CheckoutCandidatesAreSplitAndTildeResolved) {
    testsupport::ScopedEnv home("HOME", work.path().c_str());
    json build = Build(6);
    build["agent_work_dir"] = (work / "missing") + "; ~/checkout;";
    StartServer({{"build", build}, {"tests", json::array()}});
    StartCycle(Settings(server->Url()));
    ASSERT_TRUE(RunLoopUntil([&] { return cycle->CurrentBuild().build_id == 6; }, 5000));
    EXPECT_EQ(cycle->CurrentBuild().agent_work_dir, work / "checkout");
    EXPECT_EQ(cycle->CurrentBuild().ui_tests_dir, work / "checkout/spec");
}

TEST_F(CycleFixture, NewerBuildReplacesSmallerOnlyLogs) {
    // The build never ends on its own here: the next-test answers keep it busy.
    StartServer({{"build", Build(5)}, {"scripts", {{"next_test", {{{"count", json::array({1, 100000})}, {"body", "x"}}}}}}});
    StartCycle(Settings(server->Url()));
    ASSERT_TRUE(RunLoopUntil([&] { return cycle->CurrentBuild().build_id == 5; }, 5000));

    server->SetBuild(Build(4));
    ASSERT_TRUE(RunLoopUntil([&] { return log.Has("[ IDLE] A newer build: 4 <- 5"); }, 5000));
    EXPECT_EQ(cycle->CurrentBuild().build_id, 5);

    server->SetBuild(Build(8));
    ASSERT_TRUE(RunLoopUntil([&] { return cycle->CurrentBuild().build_id == 8; }, 5000));
    EXPECT_TRUE(log.Has("[ IDLE] A newer build: 8 <- 5"));
    EXPECT_TRUE(RunLoopUntil([&] { return view.HasLog("BUILD", "New build #8 for shop"); }, 2000));
}

TEST_F(CycleFixture, EndOfBuildOnlyForTheExactNoneOrIdleAnswer) {
    StartServer({{"build", Build(7)}, {"tests", json::array()}, {"no_build", {{"error", "None"}, {"hint", "x"}}}});
    StartCycle(Settings(server->Url()));
    ASSERT_TRUE(RunLoopUntil([&] { return cycle->CurrentBuild().build_id == 7; }, 5000));
    // Invalid|nil keeps coming, but the build check carries a second member: the build goes on.
    ASSERT_TRUE(RunLoopUntil([&] { return server->RequestCount(FakeBuildServer::NextTest) >= 3; }, 5000));
    RunLoopFor(200);
    EXPECT_EQ(cycle->CurrentBuild().build_id, 7);
    EXPECT_EQ(cycle->State(), AgentStatus::Ready);

    server->SetNoBuildAnswer({{"error", "Idle"}});
    EXPECT_TRUE(RunLoopUntil([&] { return view.HasLog("INFO", "Build #7 is completed"); }, 5000));
    EXPECT_EQ(cycle->State(), AgentStatus::Idle);
}

TEST_F(CycleFixture, NonObjectAnswersDoNotEndThePolling) {
    StartServer({{"build", Build(3)},
                 {"tests", json::array()},
                 {"scripts",
                  {{"building",
                    {{{"count", 1}, {"body", "[1,2,3]"}, {"content_type", "application/json"}},
                     {{"count", 2}, {"body", "42"}},
                     {{"count", 3}, {"body", "{\"error\": 5}"}}}}}}});
    StartCycle(Settings(server->Url()));
    EXPECT_TRUE(RunLoopUntil([&] { return view.HasLog("BUILD", "New build #3 for shop"); }, 8000))
        << "the thread went on polling after the odd answers";
}

TEST_F(CycleFixture, ResetAfterErrorWithAndWithoutBuild) {
    StartServer({{"build", Build(7)}, {"scripts", {{"next_test", {{{"count", json::array({1, 100000})}, {"body", "x"}}}}}}});
    StartCycle(Settings("http://127.0.0.1:1"), /*start=*/false);
    cycle->ResetAgentAfterError();
    RunLoopFor(50);
    EXPECT_EQ(cycle->State(), AgentStatus::Idle);
    EXPECT_TRUE(view.logLines.empty());
    EXPECT_TRUE(view.HasStatus("Idle"));

    cycle.reset();
    view = RecordingView();
    StartCycle(Settings(server->Url()));
    ASSERT_TRUE(RunLoopUntil([&] { return cycle->State() == AgentStatus::Ready; }, 5000));
    cycle->ResetAgentAfterError();
    EXPECT_EQ(cycle->State(), AgentStatus::Ready);
    RunLoopFor(50);
    EXPECT_TRUE(view.HasLog("WARN", "Build #7 with error, reset Agent to continue"));
    EXPECT_TRUE(view.HasStatus("Idle")) << "the posted status still reads idle";
    EXPECT_EQ(view.tests.back(), "");
}

TEST_F(CycleFixture, QuitWhileBothThreadsSleepEndsThemPromptly) {
    StartServer({{"no_build", {{"error", "Idle"}}}});
    BuildCycle::Options options = CycleOptionsIn(work.path());
    options.sleepScale = 1.0;  // real sleeps: 10 s idle interval, 5 s build interval
    options.postRetryWaitMs = 1000;
    cycle = std::make_unique<BuildCycle>(view, Settings(server->Url()), options);
    cycle->StartAgent();
    cycle->StartWorkerThreads();
    ASSERT_TRUE(server->WaitForRequestCount(FakeBuildServer::Building, 1, 5000));
    RunLoopFor(100);
    auto begin = std::chrono::steady_clock::now();
    cycle->StopWorkerThreads();
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_FALSE(cycle->WorkerThreadsRunning());
    EXPECT_LT(took, std::chrono::seconds(3)) << "sleeps of 10 s and more must wake on the stop request";
}
