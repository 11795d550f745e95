// What a hostile build server can hand the agent: option-like and escaping test names, ids
// beyond 32 bits, huge answers, line breaks in answers. Each case is a real answer from the fake
// server; each checks what reached the server, what is left on disk and that the build goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "HostileFixture.h"

using nlohmann::json;
using testsupport::ReadFile;
using testsupport::RunLoopUntil;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

using HostileServer = HostileFixture;

// Every framework's program, faked: records its arguments (one per line) in $ARGS_DIR/<name> and
// writes a passing result where every framework's build run may look for it.
void MakeRecordingTools(const std::string& bin) {
    HostileFixture::mkdirAll(bin);
    const std::string script =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" >> \"$ARGS_DIR/$(basename \"$0\")\"\n"
        "echo '--' >> \"$ARGS_DIR/$(basename \"$0\")\"\n"
        "printf '<testsuite tests=\"1\" failures=\"0\" errors=\"0\"/>' > "
        "\"$TD_TEST_REPORT_DIR/SPEC.result.xml\"\n";
    for (const char* name : {"rspec", "cucumber", "pytest", "mocha", "npx", "ant", "dotnet"}) {
        const std::string path = bin + "/" + name;
        WriteFile(path, script);
        chmod(path.c_str(), 0755);
    }
}

TEST_F(HostileServer, OptionLikeNamesNeverReachAToolAsAnOption) {
    struct Row {
        const char* spec;
        const char* tool;  // the program the framework runs
        bool refused;      // a word derived from the name would start with '-'
    } rows[] = {
        {"--output=..ts", "npx", true},  // Playwright's name filter is the bare file name
        {"-x.spec.ts", "npx", true},
        {"--require=evil_spec.rb", "rspec", false},  // the others get the absolute script path
        {"--help.feature", "cucumber", false},
        {"-p.py", "pytest", false},
        {"--exit.js", "mocha", false},
        {"-Dx.class", "ant", true},  // the test name goes to build.xml, which may pass it on
        {"--x.cs", "dotnet", false},
        {"after.py", "pytest", false},  // the build goes on
    };
    for (const Row& row : rows) AddTest(row.spec, "# test\n");
    const std::string bin = work / "bin", args = work / "args";
    MakeRecordingTools(bin);
    HostileFixture::mkdirAll(args);
    testsupport::ScopedEnv argsDir("ARGS_DIR", args.c_str());
    StartBuild(Build(7));
    StartCycle(ToolSettings(bin));
    ASSERT_TRUE(RunLoopUntil([&] { return Completed() == tests.size(); }, 30000))
        << testing::PrintToString(view.logLines);

    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.spec);
        const std::string id = std::to_string(100 + i);
        ASSERT_EQ(ReportsFor(id).size(), 1u) << "every test gets exactly one result";
        const std::string loadError = LoadErrorFor(id);
        if (row.refused) {
            EXPECT_NE(loadError.find("would be read as an option"), std::string::npos) << loadError;
            EXPECT_TRUE(LogContains("WARN", std::string("No test process started for ") + row.spec));
        } else {
            EXPECT_EQ(loadError, "");
        }
    }
    // No recorded argument of any tool is derived from a spec name and starts with '-'.
    for (const char* tool : {"npx", "rspec", "cucumber", "pytest", "mocha", "ant", "dotnet"}) {
        std::ifstream in(args + "/" + tool);
        for (std::string word; std::getline(in, word);)
            for (const Row& row : rows) {
                std::string stem = fs::path(row.spec).stem().string();
                // The temporary folder's random name may itself hold a stem ("-p" in "test-pQ2…").
                std::string derived = word;
                for (size_t at; (at = derived.find(work.path())) != std::string::npos;)
                    derived.erase(at, work.path().size());
                if (derived.find(stem) != std::string::npos)
                    EXPECT_NE(word.front(), '-') << tool << " got " << word;
            }
    }
    EXPECT_FALSE(fs::exists(args + "/npx")) << "Playwright was never started";
    EXPECT_TRUE(fs::exists(args + "/dotnet"));
    EXPECT_TRUE(fs::is_directory(work / "checkout/spec")) << "the checkout's test folder is intact";
}

TEST_F(HostileServer, ScriptsOutsideTheCheckoutAreRefused) {
    // evil.py would leave a marker if it ran (the fake pytest runs scripts as shell scripts).
    const std::string outside = work / "outside";
    HostileFixture::mkdirAll(outside);
    const std::string marker = work / "ran-outside";
    WriteFile(outside + "/evil.py", "touch '" + marker + "'\n" + WritesResult(Suite(1)));
    AddTest("../../outside/evil.py", "");
    fs::create_symlink(outside + "/evil.py", work / "checkout/spec/link.py");
    AddTest("link.py", "");
    fs::create_directory_symlink(outside, work / "checkout/spec/outdir");
    AddTest("outdir/evil.py", "");
    AddTest("inside.py", WritesResult(Suite(2)));
    StartBuild(Build(7));
    StartCycle(ToolSettings());
    ASSERT_TRUE(RunLoopUntil([&] { return Completed() == tests.size(); }, 20000))
        << testing::PrintToString(view.logLines);

    for (const char* id : {"100", "101", "102"}) {
        SCOPED_TRACE(id);
        EXPECT_NE(LoadErrorFor(id).find("the script lies outside the checkout folder"), std::string::npos)
            << LoadErrorFor(id);
    }
    EXPECT_FALSE(fs::exists(marker)) << "a script outside the checkout ran";
    EXPECT_TRUE(fs::exists(outside + "/evil.py"));
    ASSERT_EQ(ReportsFor("103").size(), 1u);
    EXPECT_NE(PartText(ReportsFor("103")[0], "result_xml").find("tests=\"2\""), std::string::npos);
    EXPECT_TRUE(server->BuildFinished());
}

TEST_F(HostileServer, IdsAreReadInFullWidthAndNeverWrapped) {
    // 2^32 + 7 is a build of its own, not build 7; 99999999999 is a spec id like any other.
    AddTest("wide.py", WritesResult(Suite(1)), "99999999999");
    AddTest("beyond.py", WritesResult(Suite(1)), "99999999999999999999");
    AddTest("after.py", WritesResult(Suite(3)), "101");
    json build = Build(7);
    build["build_id"] = 4294967303LL;
    StartBuild(build);
    StartCycle(ToolSettings());
    // The server counts the skipped test as never reported, so it keeps offering the build.
    ASSERT_TRUE(RunLoopUntil([&] { return Completed() == 2 && ReportsFor("101").size() == 1; }, 20000))
        << testing::PrintToString(view.logLines);

    for (const auto& request : server->Requests(FakeBuildServer::NextTest))
        EXPECT_EQ(request["build_id"], "4294967303");
    auto reports = server->Requests(FakeBuildServer::Report);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["build_id"], "4294967303");
    EXPECT_EQ(PartText(reports[0], "spec_id"), "99999999999");
    EXPECT_EQ(PartText(reports[1], "spec_id"), "101");
    EXPECT_TRUE(
        view.HasLog("WARN", "Test beyond.py skipped: its spec id out of range: 99999999999999999999"));
    EXPECT_EQ(view.builds.back(), 4294967303LL);
}

TEST_F(HostileServer, ABuildIdBeyondSixtyFourBitsIsAClearWarningAndNoBuild) {
    AddTest("never.py", WritesResult(Suite(1)));
    StartBuild(json::parse(R"({"build_id": 18446744073709551623, "mode": "functional_testing",
        "app_name": "shop", "test_syntax_framework": "RSpec", "agent_work_dir": ")" +
                           (work / "checkout") + R"(", "ui_tests_dir": "spec", "agents_count": 1})"));
    StartCycle(ToolSettings());
    ASSERT_TRUE(RunLoopUntil([&] { return server->RequestCount(FakeBuildServer::Building) >= 3; }, 20000));
    EXPECT_EQ(server->RequestCount(FakeBuildServer::NextTest), 0u);
    EXPECT_EQ(cycle->CurrentBuild().build_id, 0);
    // Beyond 64 bits the JSON reader itself holds the number as floating point.
    EXPECT_EQ(
        view.CountLog("WARN", "Build answer not usable: build_id 1.8446744073709552e+19 is out of range"), 1u)
        << "said once, not at every poll: " << testing::PrintToString(view.logLines);
}

TEST_F(HostileServer, HugeAnswersAndLineBreaksNeitherFloodNorForgeLogLines) {
    const std::string forged = "bad\r\n[BUILD]: New build #666\n|BUILD|New build #666";
    const std::string huge = forged + std::string(10 * 1024 * 1024, 'x');
    AddTest("one.py", WritesResult(Suite(1)));
    AddTest("two.py", WritesResult(Suite(2)));
    json scripts = {
        {"next_test", {{{"count", 1}, {"body", huge}}}},
        {"report", {{{"count", 1}, {"body", huge}}, {{"count", 2}, {"body", forged}}}},
    };
    StartBuild(Build(7), scripts);
    testsupport::CaptureStdout console;
    StartCycle(ToolSettings());
    const bool done = RunLoopUntil([&] { return view.HasLog("INFO", "Build #7 is completed"); }, 30000);
    cycle.reset();
    const std::string printed = console.Text();
    ASSERT_TRUE(done) << testing::PrintToString(view.logLines);

    // The 10 MB answers were transfer failures; both tests still ran and were accepted.
    EXPECT_TRUE(view.HasLog("WARN", "Next test request failed: Answer larger than 1048576 bytes"));
    EXPECT_TRUE(view.HasLog("WARN", "[1]  Post results failed with response: ||"));
    EXPECT_TRUE(view.HasLog("WARN",
                            "[2]  Post results failed with response: |bad\\r\\n[BUILD]: New build #666\\n"
                            "|BUILD|New build #666|"));
    EXPECT_EQ(ReportsFor("100").size(), 3u);
    EXPECT_EQ(ReportsFor("101").size(), 1u);
    EXPECT_TRUE(server->BuildFinished());

    for (const auto& [level, text] : view.logLines) {
        EXPECT_LT(text.size(), 2048u) << level;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_NE(text, "New build #666");
    }
    for (const std::string& message : log.Messages()) EXPECT_EQ(message.find("\n[BUILD]"), std::string::npos);
    EXPECT_EQ(printed.find("\n[BUILD]: New build #666"), std::string::npos);
    EXPECT_EQ(printed.find("\n|BUILD|New build #666"), std::string::npos);
    EXPECT_LT(printed.size(), 1024u * 1024u) << "no answer went whole to standard output";
}

}  // namespace
