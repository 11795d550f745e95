// A build cycle with a recording view against the in-process fake build server.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FakeBuildServer.h"
#include "core/cycle/view/AgentStatus.h"
#include "core/cycle/BuildCycle.h"
#include "support/LogRecorder.h"
#include "support/RecordingView.h"
#include "support/TestSupport.h"

// Stand-ins for test tools, put first on the children's PATH.
inline const std::string kFakeTools = std::string(TANDREL_FIXTURES_DIR) + "/tools";

// Sleeps shrink a hundredfold: an interval of 10000 ms passes in 100 ms.
constexpr double kTestSleepScale = 0.01;

// The one way tests make the cycle's options: short sleeps, and the group record and the outbox
// in the test's own folder (empty ones would fall back to the real configuration folder).
inline BuildCycle::Options CycleOptionsIn(const std::string& folder) {
    BuildCycle::Options options;
    options.sleepScale = kTestSleepScale;
    options.postRetryWaitMs = 10;
    options.groupRecordPath = folder + "/test-process-group";
    options.journalDir = folder + "/running";
    options.outboxDir = folder + "/outbox";
    return options;
}

struct CycleFixture : ::testing::Test {
    testsupport::TempDir work;
    RecordingView view;
    LogRecorder log;
    std::unique_ptr<FakeBuildServer> server;
    std::unique_ptr<BuildCycle> cycle;

    void SetUp() override {
        MkDir(work / "checkout");
        MkDir(work / "checkout/spec");
        MkDir(work / "results");
    }

    void TearDown() override {
        cycle.reset();
        if (server) server->Stop();
    }

    static void MkDir(const std::string& path) { mkdir(path.c_str(), 0777); }

    nlohmann::json Build(int id, const std::string& app = "shop") const {
        return {{"build_id", id},
                {"mode", "functional_testing"},
                {"app_name", app},
                {"test_syntax_framework", "RSpec"},
                {"agent_work_dir", work / "checkout"},
                {"ui_tests_dir", "spec"},
                {"agents_count", 1}};
    }

    AgentSettings Settings(const std::string& url) const {
        AgentSettings s;
        s.url = url;
        s.name = "agent-1";
        s.idle_check_interval = 10;
        s.build_check_interval = 2;
        s.test_results_dir = work / "results";
        s.execution_path = "/usr/bin:/bin";
        s.archive = false;
        s.environment_variables = {{"shop", "SHOP_TOKEN", "t", 0}};
        s.pre_build_commands.resize(6);
        return s;
    }

    // The pauses announced so far by status texts "<prefix>N s…" ("…, check again in 12 s"), in order.
    std::vector<int> AnnouncedPauses(const std::string& prefix) const {
        std::vector<int> seconds;
        for (const std::string& text : view.statusTexts)
            if (text.rfind(prefix, 0) == 0) seconds.push_back(std::atoi(text.c_str() + prefix.size()));
        return seconds;
    }

    void StartServer(const nlohmann::json& scenario) {
        server = std::make_unique<FakeBuildServer>(scenario);
        server->Start();
    }

    void StartCycle(const AgentSettings& settings, bool start = true) {
        cycle = std::make_unique<BuildCycle>(view, settings, CycleOptionsIn(work.path()));
        if (start) cycle->StartAgent();
        cycle->StartWorkerThreads();
    }
};
