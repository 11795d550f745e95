// What a misbehaving (or careless) test can leave behind: links out of the results folder, a
// FIFO, folder or link at the result path, a huge result, a bad count, endless output, and the
// user's own files in the results folder. Each case runs real child processes against the fake
// server and checks what reached the server, what is left on disk and that the next test runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "HostileFixture.h"
#include "core/config/AppPaths.h"
#include "core/log/ActivityLog.h"

using nlohmann::json;
using testsupport::ReadFile;
using testsupport::RunLoopUntil;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

struct HostileTests : HostileFixture {
    std::string outside;
    void SetUp() override {
        HostileFixture::SetUp();
        outside = work / "outside";
        mkdirAll(outside + "/sub");
        WriteFile(outside + "/precious.png", "PRECIOUS");
        WriteFile(outside + "/sub/keep.txt", "KEEP");
        WriteFile(outside + "/secret.xml",
                  "<testsuite tests=\"9\" failures=\"0\" errors=\"0\">SECRET</testsuite>");
    }
    void ExpectOutsideIntact() const {
        EXPECT_EQ(ReadFile(outside + "/precious.png"), "PRECIOUS");
        EXPECT_EQ(ReadFile(outside + "/sub/keep.txt"), "KEEP");
        EXPECT_NE(ReadFile(outside + "/secret.xml").find("SECRET"), std::string::npos);
    }
    void RunAll(AgentSettings settings, int timeoutMs = 30000) {
        StartBuild(Build(7));
        settings.url = server->Url();
        StartCycle(settings);
        ASSERT_TRUE(RunLoopUntil([&] { return Completed() == tests.size(); }, timeoutMs))
            << testing::PrintToString(view.logLines);
    }
    std::string Results(const std::string& name = "") const { return work / ("results/" + name); }
};

TEST_F(HostileTests, LinksFifosAndFoldersAtTheResultPathNeitherStallNorLeak) {
    struct Row {
        const char* name;
        std::string script;     // run by the fake pytest with $OUT the result path
        std::string loadError;  // expected in the posted TEST_LOAD_ERROR ("" : a regular result)
    } rows[] = {
        {"result_is_link.py", "ln -s '" + outside + "/secret.xml' \"$OUT\"\n", "is a symbolic link"},
        {"result_is_fifo.py", "mkfifo \"$OUT\"\necho printed\n", "is not a regular file"},
        {"result_is_folder.py", "mkdir -p \"$OUT/inner\"\n", "is not a regular file"},
        {"result_too_large.py", "truncate -s 210M \"$OUT\"\n",
         "is larger than 209715200 bytes (220200960 bytes)"},
        {"dangling_link_left.py", "ln -s '" + work / "nowhere" + "' \"$OUT.tmp\"\nmv \"$OUT.tmp\" \"$OUT\"\n",
         "is a symbolic link"},
        {"after.py", WritesResult(Suite(4)), ""},
    };
    for (const Row& row : rows) AddTest(row.name, row.script);
    AgentSettings settings = Settings("");
    settings.execution_path = kFakeTools + ":/usr/bin:/bin";
    settings.archive = true;
    RunAll(settings);

    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        const std::string id = std::to_string(100 + i);
        auto reports = ReportsFor(id);
        ASSERT_EQ(reports.size(), 1u);
        const std::string doc = PartText(reports[0], "result_xml");
        EXPECT_EQ(doc.find("SECRET"), std::string::npos) << "a linked file was read";
        if (rows[i].loadError.empty())
            EXPECT_NE(doc.find("tests=\"4\""), std::string::npos);
        else
            EXPECT_NE(LoadErrorFor(id).find(rows[i].loadError), std::string::npos) << doc;
    }
    EXPECT_NE(LoadErrorFor("101").find("printed"), std::string::npos) << "the test's output goes along";
    EXPECT_TRUE(
        LogContains("WARN", "Result file " + Results("SPEC.result.xml") + " is a symbolic link: not read"));
    ExpectOutsideIntact();
    // Only regular results were archived; the link's target never was.
    for (const auto& entry : fs::recursive_directory_iterator(Results("archive")))
        if (entry.is_regular_file()) EXPECT_EQ(ReadFile(entry.path()).find("SECRET"), std::string::npos);
}

TEST_F(HostileTests, ScreenshotLinksAreNeitherFollowedNorPacked) {
    const std::string shots = Results("screenshots");
    // A screenshots folder that is a link to an outside folder, then one whose PNG is a link.
    AddTest("shots_folder_link.py", WritesResult(Suite(1), "ln -s '" + outside + "' '" + shots + "'\n"));
    AddTest("shot_file_link.py",
            WritesResult(Suite(1), "mkdir -p '" + shots + "'\nln -s '" + outside + "/secret.xml' '" + shots +
                                       "/leak.png'\nprintf 'REALPNG' > '" + shots + "/real.png'\n"));
    AddTest("zip_link.py", WritesResult(Suite(1), "ln -s '" + outside + "/secret.xml' '" +
                                                      Results("screenshots.zip") + "'\n"));
    AddTest("after.py", WritesResult(Suite(2)));
    serverOptions.zipDir = work.path();
    AgentSettings settings = Settings("");
    settings.execution_path = kFakeTools + ":/usr/bin:/bin";
    RunAll(settings);

    ExpectOutsideIntact();
    EXPECT_TRUE(LogContains("WARN", "Screenshots folder " + shots + " is a symbolic link: removed the link"));
    EXPECT_TRUE(
        LogContains("WARN", "Screenshot " + shots + "/leak.png is a symbolic link or not a regular file"));
    EXPECT_TRUE(
        LogContains("WARN", "Screenshots archive " + Results("screenshots.zip") + " is a symbolic link"));
    // The first and third post carry no zip; the second one a zip holding real.png only.
    ASSERT_EQ(ReportsFor("100").size(), 1u) << testing::PrintToString(view.logLines);
    ASSERT_EQ(ReportsFor("102").size(), 1u) << testing::PrintToString(view.logLines);
    EXPECT_EQ(ReportsFor("100")[0]["parts"].size(), 5u);
    EXPECT_EQ(ReportsFor("102")[0]["parts"].size(), 5u);
    const json zip = ReportsFor("101").at(0)["parts"].back();
    ASSERT_EQ(zip["name"], "screenshot_zip");
    const std::string bytes = ReadFile(zip["saved_path"].get<std::string>());
    EXPECT_NE(bytes.find("real.png"), std::string::npos);
    EXPECT_EQ(bytes.find("leak.png"), std::string::npos);
    EXPECT_EQ(ReportsFor("103").size(), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(shots)));
}

TEST_F(HostileTests, TheUsersFilesInTheResultsFolderAreLeftAloneWithOneWarningPerBuild) {
    WriteFile(Results("notes.txt"), "mine");
    WriteFile(Results("data.xml"), "<mine/>");
    mkdirAll(Results("photos"));
    WriteFile(Results("photos/cat.png"), "cat");
    // The tests leave files of their own (cleaned) and overwrite nothing of the user's.
    AddTest("one.py", WritesResult(Suite(1), "echo made > '" + Results("made-by-test.log") + "'\n"));
    AddTest("two.py", WritesResult(Suite(1)));
    AgentSettings settings = Settings("");
    settings.execution_path = kFakeTools + ":/usr/bin:/bin";
    RunAll(settings);

    EXPECT_EQ(ReadFile(Results("notes.txt")), "mine");
    EXPECT_EQ(ReadFile(Results("data.xml")), "<mine/>");
    EXPECT_EQ(ReadFile(Results("photos/cat.png")), "cat");
    EXPECT_FALSE(fs::exists(Results("made-by-test.log")));
    size_t warnings = 0;
    for (const auto& [level, text] : view.logLines)
        if (level == "WARN" && text.find("Left alone in the results folder") != std::string::npos) {
            ++warnings;
            EXPECT_NE(text.find("data.xml, notes.txt, photos"), std::string::npos) << text;
        }
    EXPECT_EQ(warnings, 1u);
    EXPECT_EQ(ReportsFor("101").size(), 1u);
}

TEST_F(HostileTests, CucumberCollectionNeverMovesTheUsersXml) {
    WriteFile(Results("aaa-user.xml"), "<user/>");
    // A fake cucumber that writes its JUnit file under a name of its own into the -o folder.
    const std::string bin = work / "bin";
    mkdirAll(bin);
    WriteFile(bin + "/cucumber",
              "#!/bin/sh\nprintf '<testsuite tests=\"5\" failures=\"0\" errors=\"0\"/>' > "
              "\"$4/TEST-features.xml\"\n");
    chmod((bin + "/cucumber").c_str(), 0755);
    mkdirAll(work / "checkout/spec/features");
    AddTest("features/a.feature", "Feature: a\n");
    AgentSettings settings = Settings("");
    settings.execution_path = bin + ":/usr/bin:/bin";
    RunAll(settings);
    EXPECT_EQ(ReadFile(Results("aaa-user.xml")), "<user/>");
    EXPECT_NE(PartText(ReportsFor("100").at(0), "result_xml").find("tests=\"5\""), std::string::npos);
}

TEST_F(HostileTests, ABadCountWithNoOneClickingKeepsTheCrashRecordAndTheBuildGoesOn) {
    AddTest("bad_count.py", WritesResult("<testsuite tests=\"abc\" failures=\"0\"/>\n"));
    AddTest("after.py", WritesResult(Suite(1)));
    const std::string crash = GetCrashLogPath();
    const std::string before = ReadFile(crash);
    // The program gives the log its crash file when it opens the activity log; this test has
    // no activity log of its own.
    SetCrashLogPath(crash);
    AgentSettings settings = Settings("");
    settings.execution_path = kFakeTools + ":/usr/bin:/bin";
    StartBuild(Build(7));
    settings.url = server->Url();
    StartCycle(settings);  // the default handler: crash record and reset, nothing that waits
    ASSERT_TRUE(RunLoopUntil([&] { return ReportsFor("101").size() == 1; }, 20000))
        << testing::PrintToString(view.logLines);
    ASSERT_EQ(ReportsFor("100").size(), 1u) << "the lost test is reported once, as a load error";
    EXPECT_NE(PartText(ReportsFor("100").at(0), "result_xml").find("unexpected error"), std::string::npos);
    EXPECT_TRUE(view.HasLog("WARN", "Build #7 with error, reset Agent to continue"));
    EXPECT_NE(ReadFile(crash).substr(before.size()).find("tests=\"abc\""), std::string::npos);
    SetCrashLogPath("");
}

TEST_F(HostileTests, EndlessOutputIsPostedAsHeadAndTail) {
    // 3 MB of output around two markers, and a result that ran no tests.
    AddTest("chatty.py", WritesResult(Suite(0),
                                      "echo HEAD-MARK\nhead -c 3145728 /dev/zero | tr '\\0' 'y'\n"
                                      "echo\necho TAIL-MARK\n"));
    AddTest("after.py", WritesResult(Suite(1)));
    serverOptions.maxRecordedContent = 4 * 1024 * 1024;
    AgentSettings settings = Settings("");
    settings.execution_path = kFakeTools + ":/usr/bin:/bin";
    RunAll(settings);
    const std::string text = LoadErrorFor("100");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.rfind("HEAD-MARK", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 9), "TAIL-MARK");
    EXPECT_LE(text.size(), 1024u * 1024u + 100u);
    // The trimmed output less the head and the tail; the tail leaves room for the cut line, so
    // the text is cut once.
    const size_t cut = 10 + 3145728 + 1 + 9 - 64 * 1024 - (960 * 1024 - 64);
    EXPECT_NE(text.find("\n\xE2\x80\xA6 " + std::to_string(cut) + " bytes cut \xE2\x80\xA6\n"),
              std::string::npos);
    EXPECT_EQ(ReportsFor("101").size(), 1u);
}

}  // namespace
