// Secrets configured for an application reach its tests unchanged but never the activity log or
// the console; a per-test pre-build command runs with the variables of the application under test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/log.h>

#include "CycleFixture.h"
#include "core/config/AppPaths.h"
#include "core/log/ActivityLog.h"

using testsupport::ReadFile;
using testsupport::RunLoopUntil;
using testsupport::WriteFile;

namespace {

void WriteExecutable(const std::string& path, const std::string& text) {
    WriteFile(path, text);
    chmod(path.c_str(), 0755);
}

// The real activity-log file target for the lifetime of the object, instead of the fixture's
// recorder (which sees messages before they are masked).
class ActivityLogFile {
  public:
    explicit ActivityLogFile(const std::string& path) {
        m_recorder = wxLog::SetActiveTarget(nullptr);
        OpenActivityLogAt(path);
    }
    ~ActivityLogFile() {
        wxLog::FlushActive();
        CloseActivityLog();
        delete wxLog::SetActiveTarget(m_recorder);
    }

  private:
    wxLog* m_recorder = nullptr;
};

const std::string kShopToken = "shop-token-8c1f2e";
const std::string kShopPassword = "pw-LongEnough";
const std::string kBlogToken = "blog-token-77aa91";

using RedactionCycleFixture = CycleFixture;

TEST_F(RedactionCycleFixture, SecretsReachTheTestButNotTheLogsAndPerTestCommandsGetTheirOwnApplication) {
    const std::string bin = work / "bin";
    const std::string marks = work / "marks";
    MkDir(bin);
    MkDir(marks);
    WriteExecutable(bin + "/probe",
                    "#!/bin/sh\n"
                    "echo \"probe shop=$SHOP_API_TOKEN pw=$SHOP_DB_PASSWORD blog=$BLOG_TOKEN\"\n"
                    "printf '%s|%s\\n' \"$SHOP_API_TOKEN\" \"$BLOG_TOKEN\" >> '" +
                        marks + "/probe'\n");
    const std::string junit =
        "echo '<testsuite tests=\"1\" failures=\"0\" errors=\"0\" time=\"1\"/>' > \"$OUT\"\n";
    WriteFile(
        work / "checkout/spec/test_one.py",
        "echo \"token=$SHOP_API_TOKEN pw=$SHOP_DB_PASSWORD url=https://deploy:pa55word@example.test/repo\"\n"
        "echo \"on stderr $SHOP_API_TOKEN\" >&2\n"
        "printf '%s' \"$SHOP_API_TOKEN\" > '" +
            marks + "/seen'\nsleep 1\n" + junit);
    WriteFile(work / "checkout/spec/test_two.py", junit);
    WriteFile(work / "checkout/spec/verify.py", "echo \"verifying blog=$BLOG_TOKEN\"\n");

    AgentSettings settings = Settings("");
    settings.execution_path = bin + ":" + kFakeTools + ":/usr/bin:/bin";
    settings.environment_variables = {{"shop", "SHOP_API_TOKEN", kShopToken, 0},
                                      {"shop", "SHOP_DB_PASSWORD", kShopPassword, 1},
                                      {"blog", "BLOG_TOKEN", kBlogToken, 2}};
    settings.pre_build_commands[0] = {"", "Command", bin + "/probe", true, /*before each*/ true, false, 0};
    StartServer(
        {{"build", Build(7)},
         {"tests",
          {{{"spec_file", "test_one.py"}, {"spec_id", 1}}, {{"spec_file", "test_two.py"}, {"spec_id", 2}}}}});
    settings.url = server->Url();

    const std::string logPath = work / "activity.log";
    std::string printed;
    {
        ActivityLogFile activityLog(logPath);
        testsupport::CaptureStdout console;
        StartCycle(settings);
        // While the first test runs, a local check of another application takes the held environment.
        ASSERT_TRUE(RunLoopUntil([&] { return FileExists(marks + "/seen"); }, 20000));
        cycle->VerifyTest("blog", work / "checkout/spec/verify.py");
        ASSERT_TRUE(RunLoopUntil([&] { return view.HasLog("INFO", "Build #7 is completed"); }, 30000))
            << testing::PrintToString(view.logLines);
        cycle.reset();
        printed = console.Text();
    }

    EXPECT_EQ(ReadFile(marks + "/seen"), kShopToken) << "the test gets the value unchanged";
    // Build start (no application variables), then before each of the two tests: the application
    // under test, never the variables the verification of another application left behind.
    EXPECT_EQ(ReadFile(marks + "/probe"), "|\n" + kShopToken + "|\n" + kShopToken + "|\n");

    const std::string logged = ReadFile(logPath);
    for (const std::string& secret : {kShopToken, kShopPassword, kBlogToken, std::string("pa55word")}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in the activity log:\n" << logged;
        EXPECT_EQ(printed.find(secret), std::string::npos) << secret << " on standard output:\n" << printed;
    }
    EXPECT_NE(logged.find("probe shop=[REDACTED] pw=[REDACTED] blog="), std::string::npos) << logged;
    EXPECT_NE(view.testOutput.find("verifying blog="), std::string::npos) << "the verification ran";
}

}  // namespace
