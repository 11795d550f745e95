// Build tests from hand-out to posted result: child processes, JUnit judging, posting with
// retries, screenshots and clean-up, against the fake build server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "CycleFixture.h"
#include <wx/dir.h>
#include <wx/filename.h>

#include <algorithm>

#include "core/log/LogText.h"
#include "core/results/JUnitResult.h"
#include "core/config/AppPaths.h"

using nlohmann::json;
using testsupport::ReadFile;
using testsupport::RunLoopUntil;
using testsupport::WriteFile;

namespace {

// The counts go in exactly as given and are not derived from the body, so Suite(2, 0) claims two
// tests while holding no testcase element. That lets a test choose what the judging reads without
// writing out matching cases.
std::string Suite(int tests, int failures, const std::string& body = "") {
    return "<?xml version=\"1.0\"?>\n<testsuite name=\"s\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
           std::to_string(failures) + "\" errors=\"0\" time=\"0.5\" timestamp=\"2024-01-02T03:04:05\">" + body +
           "</testsuite>\n";
}

// A script for the fake pytest that writes the given JUnit document to the requested file.
std::string WritesResult(const std::string& xml, const std::string& extra = "") {
    // The XML takes a detour through a file so that its quotes never have to survive shell quoting
    // inside the script. The process id and a random number keep the names of several scripts
    // apart.
    std::string path = "/tmp/tandrel-xml-" + std::to_string(getpid()) + "-" + std::to_string(rand());
    WriteFile(path, xml);
    // The extra commands run first, so their output and side effects come before the result file
    // exists. The script deletes its XML source once copied, so each script built here can deliver
    // its result for one run only.
    return extra + "cat '" + path + "' > \"$OUT\"\nrm -f '" + path + "'\n";
}

// Adds the list of tests to hand out and the lookups in what the server recorded. The order
// matters: AddTest fills the list, the server is then started with a copy of it, and only then can
// FakeToolSettings be called, because it reads the running server's URL. A test added after the
// server has started is not handed out.
struct ExecutionFixture : CycleFixture {
    // Test scripts live in checkout/spec; spec ids count from 100.
    json tests = json::array();

    // Writes the script into the checkout and queues it for hand-out. The spec file may contain a
    // folder: "notes/readme.txt" gives the directory checkout/spec/notes, which is created before
    // the file is written.
    void AddTest(const std::string& specFile, const std::string& script) {
        std::string path = work / ("checkout/spec/" + specFile);
        std::string dir = path.substr(0, path.rfind('/'));
        MkDir(dir);
        WriteFile(path, script);
        // The size is read before the entry is appended, so the first test gets id 100 and the
        // second 101. The literal ids in the tests below depend on this order of AddTest calls.
        tests.push_back({{"spec_file", specFile}, {"spec_id", 100 + static_cast<int>(tests.size())}});
    }

    // Needs a started server, since it dereferences it for the URL. The fake tools come first in
    // the path so they are found before installed ones of the same name, and the system folders
    // stay because the scripts use commands such as head, sed and sleep.
    AgentSettings FakeToolSettings() const {
        AgentSettings s = Settings(server->Url());
        s.execution_path = kFakeTools + ":/usr/bin:/bin";
        return s;
    }

    // Runs one complete build and returns when each queued test has been completed. A timeout is a
    // fatal failure that leaves only this helper, so the calling test still goes on to its own
    // checks. Default settings are built after StartServer because they need its URL.
    void RunBuild(const json& scripts = json::object(), AgentSettings* settings = nullptr, int timeoutMs = 20000) {
        json scenario = {{"build", Build(7)}, {"tests", tests}};
        if (!scripts.empty()) scenario["scripts"] = scripts;
        StartServer(scenario);
        StartCycle(settings ? *settings : FakeToolSettings());
        ASSERT_TRUE(RunLoopUntil([&] { return AllTestsDone(); }, timeoutMs))
            << "log lines: " << testing::PrintToString(view.logLines);
    }

    // Every handed-out test was completed (whether or not the server accepted its result).
    bool AllTestsDone() const { return view.CountLog("INFO", "Get ready for next test") == tests.size(); }

    // Collects each post whose spec_id part matches, in the order the server recorded them.
    // Rejected attempts count too, so a size of 1 means posted exactly once, not merely accepted
    // once. The requests are copied, so the result does not depend on the server afterwards.
    std::vector<json> ReportsFor(int specId) const {
        std::vector<json> found;
        for (const auto& r : server->Requests(FakeBuildServer::Report))
            for (const auto& part : r["parts"])
                if (part["name"] == "spec_id" && part["content"] == std::to_string(specId)) found.push_back(r);
        return found;
    }

    // Points into the given request, so that request must outlive the pointer. Passing a temporary
    // works only when the value is read within the same full expression, as the checks below do.
    // Gives nullptr when no part has the name.
    static const json* Part(const json& request, const std::string& name) {
        for (const auto& part : request["parts"])
            if (part["name"] == name) return &part;
        return nullptr;
    }
};

}  // namespace

TEST_F(ExecutionFixture, RealPytestPassAndFailAreJudgedAndReportedOnce) {
    AddTest("test_pass.py", "def test_one():\n    assert 1 + 1 == 2\n\ndef test_two():\n    pass\n");
    AddTest("test_fail.py", "def test_bad():\n    assert False, 'broken'\n");
    // The URL is left empty here and filled in once the server has started, as it is not known
    // earlier.
    AgentSettings settings = Settings("");  // real tools only
    StartServer({{"build", Build(7)}, {"tests", tests}});
    settings.url = server->Url();
    StartCycle(settings);
    ASSERT_TRUE(RunLoopUntil([&] { return view.HasLog("INFO", "Build #7 is completed"); }, 30000))
        << testing::PrintToString(view.logLines);

    EXPECT_TRUE(view.HasLog("PASS", "2 tests pass OK"));
    EXPECT_TRUE(view.HasLog("FAIL", "1 out of 1 tests failed"));
    // Rows are expected in hand-out order: the passing file first, then the failing one.
    ASSERT_EQ(view.rows.size(), 2u);
    EXPECT_TRUE(view.rows[0].passed);
    EXPECT_EQ(view.rows[0].specFile, "test_pass.py");
    EXPECT_FALSE(view.rows[1].passed);
    for (int id : {100, 101}) {
        SCOPED_TRACE(id);
        auto reports = ReportsFor(id);
        ASSERT_EQ(reports.size(), 1u);
        std::vector<std::string> names;
        for (const auto& part : reports[0]["parts"]) names.push_back(part["name"]);
        // Comparing whole vectors fixes the order of the parts as well as their names, and shows
        // that a test without screenshots posts no sixth part.
        EXPECT_EQ(names, (std::vector<std::string>{"spec_id", "spec_file", "result_xml", "ip_address", "browser"}));
        EXPECT_NE(Part(reports[0], "result_xml")->value("content", "").find("<testsuite"), std::string::npos);
    }
    EXPECT_TRUE(view.HasLog("INFO", "Execute test: test_pass.py"));
    EXPECT_EQ(view.CountLog("INFO", "Results sent OK"), 2u);
    EXPECT_TRUE(server->BuildFinished());
}

// Three awkward tests are followed by an ordinary one. Only if each of the three is finished off
// properly does the build reach test_after.py, whose two passing tests are checked last.
TEST_F(ExecutionFixture, NoResultHugeOutputAndUnsupportedScriptsKeepTheBuildMoving) {
    AddTest("test_noresult.py", "echo 'started but wrote nothing'\n");
    // 52428800 bytes is 50 * 1024 * 1024, printed as one line without a break. The bare echo ends
    // that line, so LAST-LINE stands alone and shows that nothing after the flood was lost.
    AddTest("test_big.py",
            WritesResult(Suite(1, 0), "head -c 52428800 /dev/zero | tr '\\0' 'x'\necho\necho LAST-LINE\n"));
    AddTest("notes/readme.txt", "not a test\n");
    AddTest("test_after.py", WritesResult(Suite(2, 0)));
    RunBuild();

    std::string missing = work / "results/SPEC.result.xml";
    EXPECT_TRUE(view.HasLog("WARN", "Test result xml file " + missing +
                                        " not found. Please make sure the core libraries such as "
                                        "rspec_junit_formatter are installed on the agent"));
    // The server still hears about the test: how it ended and what it printed last.
    auto noResult = ReportsFor(100);
    ASSERT_EQ(noResult.size(), 1u);
    // For a load error the result_xml part carries a JSON object instead of XML, which is why it
    // is parsed here. The line end that echo printed is not part of the text.
    EXPECT_EQ(json::parse(Part(noResult[0], "result_xml")->value("content", ""))["TEST_LOAD_ERROR"],
              "exit status 0; started but wrote nothing");
    EXPECT_TRUE(view.HasLog("WARN", "Load error posted for test_noresult.py: exit status 0, no result file"));
    // ...and so does the Dashboard: a row that says so rather than no row at all.
    EXPECT_NE(std::find(view.endedRowReasons.begin(), view.endedRowReasons.end(), "Load error"),
              view.endedRowReasons.end());

    EXPECT_EQ(ReportsFor(101).size(), 1u);
    EXPECT_NE(view.testOutput.find(std::string(50 * 1024 * 1024, 'x') + "\nLAST-LINE\n"), std::string::npos)
        << "the whole 50 MB output reached the Test Output page";

    // No process is started for this extension, yet the server still gets one report giving the
    // reason, so it is not left waiting for spec 102.
    auto unsupported = ReportsFor(102);
    ASSERT_EQ(unsupported.size(), 1u);
    json doc = json::parse(Part(unsupported[0], "result_xml")->value("content", ""));
    EXPECT_EQ(doc["TEST_LOAD_ERROR"], "test execution of this file extension not supported yet: |txt|");
    EXPECT_TRUE(view.HasLog("WARN", "No test process started for notes/readme.txt: "
                                    "test execution of this file extension not supported yet: |txt|"));

    EXPECT_EQ(ReportsFor(103).size(), 1u);
    EXPECT_TRUE(view.HasLog("PASS", "2 tests pass OK"));
}

// An unexpected error inside the agent while it handles a test resets the agent, and the server
// still hears of that test once (a load error) instead of waiting for it for ever; the build goes on.
TEST_F(ExecutionFixture, ATestLostToAnInternalErrorIsReportedOnce) {
    AddTest("test_boom.py", WritesResult(Suite(1, 0)));
    AddTest("test_after.py", WritesResult(Suite(2, 0)));
    bool thrown = false;
    // Throwing from a view callback puts the error in the middle of the agent's own handling of
    // the test. The flag limits it to one throw, and is checked later to show that the hook really
    // was reached.
    view.onSetTest = [&](const std::string& spec) {
        if (spec == "test_boom.py" && !thrown) {
            thrown = true;
            throw std::runtime_error("a fault inside the agent");
        }
    };
    StartServer({{"build", Build(7)}, {"tests", tests}});
    StartCycle(FakeToolSettings());
    ASSERT_TRUE(RunLoopUntil([&] { return server->BuildFinished(); }, 30000))
        << "log lines: " << testing::PrintToString(view.logLines);
    ASSERT_TRUE(thrown);
    const auto lost = ReportsFor(100);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(json::parse(Part(lost[0], "result_xml")->value("content", ""))["TEST_LOAD_ERROR"],
              "the agent hit an unexpected error while handling the test");
    EXPECT_TRUE(view.HasLog("WARN", "Load error posted for test_boom.py: the agent hit an unexpected error while handling the test"));
    const auto after = ReportsFor(101);
    ASSERT_EQ(after.size(), 1u);
    // The two scripts claim different counts, 1 and 2, so finding tests="2" shows that this is the
    // second script's real result and not a load error.
    EXPECT_NE(Part(after[0], "result_xml")->value("content", "").find("tests=\"2\""), std::string::npos);
}

TEST_F(ExecutionFixture, ProgramMissingFromPathIsReportedAsLoadError) {
    AddTest("test_a.py", "true\n");
    AgentSettings settings = Settings("");
    // The folder exists but is empty, and it is the whole search path, so the test program cannot
    // be found even on a machine that has it installed.
    settings.execution_path = work / "empty-bin";
    MkDir(work / "empty-bin");
    StartServer({{"build", Build(7)}, {"tests", tests}});
    settings.url = server->Url();
    StartCycle(settings);
    ASSERT_TRUE(RunLoopUntil([&] { return view.HasLog("INFO", "Build #7 is completed"); }, 20000));
    auto reports = ReportsFor(100);
    ASSERT_EQ(reports.size(), 1u);
    json doc = json::parse(Part(reports[0], "result_xml")->value("content", ""));
    // Only the fixed part of the message is searched for, leaving the rest of the text free to
    // vary.
    EXPECT_NE(doc["TEST_LOAD_ERROR"].get<std::string>().find("Process launch error"), std::string::npos);
}

// Each row scripts the server's replies and lists the warnings expected from them. The lower-case
// "ok" row shows that the reply must match "OK" in case too, and that posting stops after three
// failed attempts. A dropped connection counts as an attempt with an empty response.
TEST_F(ExecutionFixture, PostingRetriesAndTheirLogLines) {
    struct Row {
        const char* name;
        json reportScript;
        size_t attempts;
        std::vector<std::string> warnings;
        bool failed;
    } rows[] = {
        {"OK at once", json::array(), 1, {}, false},
        {"ok three times", {{{"count", json::array({1, 3})}, {"body", "ok"}}}, 3,
         {"[1]  Post results failed with response: |ok|", "[2]  Post results failed with response: |ok|",
          "[3]  Post results failed with response: |ok|"},
         true},
        {"Error then OK", {{{"count", 1}, {"body", "Error"}}}, 2, {"[1]  Post results failed with response: |Error|"},
         false},
        {"dropped connection then OK", {{{"count", 1}, {"drop", true}}}, 2,
         {"[1]  Post results failed with response: ||"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The view must start empty for each row. AllTestsDone compares a count of log lines with
        // the number of tests, so one line left from the previous row would satisfy it before the
        // new test had run. Clearing the tests also brings the id back to 100.
        view = RecordingView();
        tests = json::array();
        AddTest("test_one.py", WritesResult(Suite(1, 0)));
        RunBuild({{"report", row.reportScript}});
        EXPECT_EQ(server->RequestCount(FakeBuildServer::Report), row.attempts);
        std::vector<std::string> warnings;
        for (const auto& [level, text] : view.logLines)
            if (level == "WARN") warnings.push_back(text);
        if (row.failed)
            EXPECT_TRUE(view.HasLog("WARN", "Failed to post results to the server after retries, for test script: "
                                            "test_one.py"));
        else
            EXPECT_TRUE(view.HasLog("INFO", "Results sent OK"));
        // A failed row ends with the summary warning already checked above, which the table does
        // not list. For "ok three times" four warnings were logged, and removing the last leaves
        // the three numbered ones.
        if (row.failed) warnings.pop_back();
        EXPECT_EQ(warnings, row.warnings);
        // The cycle goes first, so the agent is no longer there to talk to the server when it
        // stops.
        cycle.reset();
        server->Stop();
    }
}

TEST_F(ExecutionFixture, LargeDocumentsLoseTheirCdataSections) {
    // Two CDATA sections; padding brings the document to exactly 6400 and 6401 bytes.
    auto document = [](size_t size) {
        std::string body = "<testcase name=\"a\"><system-out><![CDATA[out]]></system-out>"
                           "<failure><![CDATA[trace]]></failure></testcase>";
        std::string xml = Suite(1, 0, body);
        // The 7 is the length of the comment marks, 4 for the opening and 3 for the closing. With
        // a 300-byte document and a size of 6400, the filler is 6093 bytes, the comment 6100 and
        // the total 6400.
        std::string pad = "<!--" + std::string(size - xml.size() - 7, 'p') + "-->";
        // The padding goes in just before the closing tag, so it stays inside the root element and
        // the document remains well formed.
        xml.insert(xml.size() - std::string("</testsuite>\n").size(), pad);
        EXPECT_EQ(xml.size(), size);
        return xml;
    };
    std::string atLimit = document(6400), overLimit = document(6401);
    AddTest("test_limit.py", WritesResult(atLimit));
    AddTest("test_over.py", WritesResult(overLimit));
    RunBuild();
    // 6400 bytes is still within the limit: the document arrives byte for byte, CDATA sections
    // included.
    EXPECT_EQ(Part(ReportsFor(100).at(0), "result_xml")->value("content", ""), atLimit);
    std::string stripped = Part(ReportsFor(101).at(0), "result_xml")->value("content", "");
    EXPECT_EQ(stripped.find("CDATA"), std::string::npos);
    // Both the markers and the text inside them are gone, and nothing else: the sections are 15
    // and 17 bytes long, so 6401 becomes 6369. The elements around them stay, now empty.
    EXPECT_EQ(stripped.size(), overLimit.size() - std::string("<![CDATA[out]]><![CDATA[trace]]>").size());
}

TEST_F(ExecutionFixture, ScreenshotsAreZippedPostedAndArchived) {
    std::string shots = work / "results/screenshots";
    // Leaves images with lower-case and upper-case extensions, a JPEG, and a text file outside the
    // screenshots folder, so that both the zipping and the clean-up have something to work on.
    AddTest("test_shots.py", WritesResult(Suite(1, 0), "mkdir -p '" + shots + "'\n"
                                                        "printf 'PNGA' > '" + shots + "/a.png'\n"
                                                        "printf 'PNGB' > '" + shots + "/b.PNG'\n"
                                                        "printf 'JPEG' > '" + shots + "/c.jpg'\n"
                                                        "echo note > '" + (work / "results/notes.txt") + "'\n"));
    AgentSettings settings = Settings("");
    StartServer({{"build", Build(7)}, {"tests", tests}});
    // Taken only now because FakeToolSettings needs the running server.
    settings = FakeToolSettings();
    settings.archive = true;
    StartCycle(settings);
    ASSERT_TRUE(RunLoopUntil([&] { return view.HasLog("INFO", "Build #7 is completed"); }, 20000));

    auto reports = ReportsFor(100);
    ASSERT_EQ(reports.size(), 1u);
    // The usual five parts plus the zip, which comes last at index 5.
    ASSERT_EQ(reports[0]["parts"].size(), 6u);
    const json& zip = reports[0]["parts"][5];
    EXPECT_EQ(zip["name"], "screenshot_zip");
    EXPECT_EQ(zip["filename"], "screenshots.zip");
    EXPECT_EQ(zip["content_type"], "application/zip");

    // The working results folder must be cleared even with archiving on: the screenshots, the
    // stray note and the result file are all gone from it. The note is not kept in the archive
    // either, as the list of names below shows.
    EXPECT_FALSE(DirectoryExists(shots));
    EXPECT_FALSE(FileExists(work / "results/notes.txt"));
    EXPECT_FALSE(FileExists(work / "results/SPEC.result.xml"));
    wxArrayString archived;
    wxDir::GetAllFiles(wxString::FromUTF8(work / "results/archive"), &archived);
    std::vector<std::string> names;
    for (const auto& f : archived) names.push_back(wxFileName(f).GetFullName().utf8_string());
    // Directory listings come in no fixed order, so the names are sorted before comparing.
    // Upper-case letters sort before lower-case ones, which puts SPEC.result.xml first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"SPEC.result.xml", "screenshots.zip"}));
    ASSERT_EQ(archived.size(), 2u);
    std::string folder = wxFileName(archived[0]).GetPath().utf8_string();
    std::string leaf = folder.substr(folder.rfind('/') + 1);
    // The folder name starts with the build number padded to six digits, so build 7 gives
    // "000007-". Of the 14 characters after it only the length is checked.
    EXPECT_EQ(leaf.substr(0, 7), "000007-");
    EXPECT_EQ(leaf.size(), 7u + 14u);
}

TEST_F(ExecutionFixture, GrandchildHoldingThePipeDoesNotFreezeCompletion) {
    std::string pidFile = work / "grandchild.pid";
    // The background sleep inherits the script's output pipe and holds it open for 30 seconds
    // after the script has ended. Its process id is saved so the test can end it later.
    AddTest("test_bg.py", WritesResult(Suite(1, 0), "sleep 30 &\necho $! > '" + pidFile + "'\necho parent done\n"));
    // The 15-second limit is shorter than the sleep, so a completion that waited for the pipe to
    // close would time out here. The {} yields a null JSON value, which counts as empty, so no
    // scripts are added.
    RunBuild({}, nullptr, 15000);
    EXPECT_NE(view.testOutput.find("parent done\n"), std::string::npos);
    EXPECT_EQ(ReportsFor(100).size(), 1u);
    std::string pid = ReadFile(pidFile);
    // Ends the sleeper so it does not outlive the test. The check for an empty file keeps
    // std::stoi from throwing when no id was written.
    if (!pid.empty()) kill(std::stoi(pid), SIGTERM);
}

TEST_F(ExecutionFixture, UnreadableCountGoesThroughErrorRecoveryAndTheBuildGoesOn) {
    // The count is not a number, so reading this result fails inside the agent after the test
    // itself has run normally.
    AddTest("test_bad.py", WritesResult("<testsuite tests=\"many\" failures=\"0\"/>"));
    AddTest("test_good.py", WritesResult(Suite(1, 0)));
    std::vector<std::string> errors;
    json scenario = {{"build", Build(7)}, {"tests", tests}};
    StartServer(scenario);
    BuildCycle::Options options = CycleOptionsIn(work.path());
    options.postRetryWaitMs = 1000;
    // The cycle is built by hand here so that the test can install its own handler, which records
    // each error and then resets the agent. The handler is set before the agent starts, so no
    // early error can miss it.
    cycle = std::make_unique<BuildCycle>(view, FakeToolSettings(), options);
    cycle->SetExceptionHandler([&](const std::string& what) {
        errors.push_back(what);
        cycle->ResetAgentAfterError();
    });
    cycle->StartAgent();
    cycle->StartWorkerThreads();
    // A report for the second test is the sign that the build went on after the reset. Exactly one
    // recorded error then shows that the recovery did not itself raise another.
    ASSERT_TRUE(RunLoopUntil([&] { return ReportsFor(101).size() == 1; }, 20000));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(view.HasLog("WARN", "Build #7 with error, reset Agent to continue"));
    // Processing ended before posting; the server still hears of the test, once.
    const auto lost = ReportsFor(100);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(json::parse(Part(lost[0], "result_xml")->value("content", ""))["TEST_LOAD_ERROR"],
              "the agent hit an unexpected error while handling the test");
    EXPECT_EQ(ReportsFor(101).size(), 1u);
}

// Whatever the test did, the server hears about it: a table of tests that leave no usable file.
TEST_F(ExecutionFixture, TestsWithoutAResultPostTheirLoadError) {
    AddTest("test_exit3.py", "echo 'to stdout'\necho 'to stderr' >&2\nexit 3\n");
    // The redirection creates the result file with zero bytes. It exists, unlike in the other two
    // cases, but must still be treated as no result.
    AddTest("test_empty.py", ": > \"$OUT\"\necho 'left it empty'\n");
    AddTest("test_signal.py", "echo 'about to go'\nkill -9 $$\n");
    RunBuild();
    // The expected text says first how the process ended and then what it printed. Error output
    // comes before standard output, even though test_exit3.py wrote to standard output first. A
    // killed process is described by its signal instead of an exit status.
    struct Row {
        int specId;
        std::string text;
    } rows[] = {
        {100, "exit status 3; to stderr\nto stdout"},
        {101, "exit status 0; left it empty"},
        {102, "ended by signal 9; about to go"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.specId);
        auto reports = ReportsFor(row.specId);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(json::parse(Part(reports[0], "result_xml")->value("content", ""))["TEST_LOAD_ERROR"], row.text);
    }
    EXPECT_TRUE(server->BuildFinished());
}

// The temp folder has one source, the settings: a folder applied while the agent runs reaches the
// next test, without a restart.
TEST_F(ExecutionFixture, AnAppliedTempFolderReachesTheNextTest) {
    // Both scripts append their TEMP value to this one file, so its lines show which folder each
    // test was given, in the order they ran.
    const std::string seen = work / "temps";
    MkDir(work / "temp-a");
    MkDir(work / "temp-b");
    const std::string gate = work / "gate";
    // The first test waits until the new folder was applied, so the second runs after it.
    AddTest("test_first.py", "echo \"$TEMP\" >> '" + seen + "'\nwhile [ ! -e '" + gate + "' ]; do sleep 0.05; done\n" +
                                 WritesResult(Suite(1, 0)));
    AddTest("test_second.py", "echo \"$TEMP\" >> '" + seen + "'\n" + WritesResult(Suite(1, 0)));
    StartServer({{"build", Build(7)}, {"tests", tests}});
    AgentSettings settings = FakeToolSettings();
    settings.temp_directory = work / "temp-a";
    StartCycle(settings);
    // A line in the file proves that the first test has started with temp-a. Applying the new
    // folder earlier could change the first test instead of the second.
    ASSERT_TRUE(RunLoopUntil([&] { return !ReadFile(seen).empty(); }, 20000));
    settings.temp_directory = work / "temp-b";
    cycle->ApplySettings(settings);
    // Opens the gate only after the settings are applied, so the first test cannot finish, nor the
    // second start, before the change is in place.
    WriteFile(gate, "");
    ASSERT_TRUE(RunLoopUntil([&] { return AllTestsDone(); }, 20000));
    EXPECT_EQ(ReadFile(seen), (work / "temp-a") + "\n" + (work / "temp-b") + "\n");
}

// A test is carried by what it was handed out with: an Apply of another server and results
// folder while it runs changes the next test, never this one (its result would be refused by the
// other server and lost).
TEST_F(ExecutionFixture, ApplyDuringATestChangesTheNextTestNotTheRunningOne) {
    // The two-second sleep leaves time to apply the new settings while the test is still running.
    AddTest("slow.py", "sleep 2\n" + WritesResult(Suite(1, 0)));
    // Written directly instead of through AddTest, because the first server must not hand this
    // test out. Only the second server does, as spec 200.
    WriteFile(work / "checkout/spec/quick.py", WritesResult(Suite(1, 0)));
    MkDir(work / "results2");
    StartServer({{"build", Build(7)}, {"tests", tests}});
    FakeBuildServer second(json{{"build", Build(7)}, {"tests", json::array({{{"spec_file", "quick.py"}, {"spec_id", 200}}})}});
    second.Start();
    StartCycle(FakeToolSettings());
    // Applying before the child process runs would not exercise the case: the change has to arrive
    // in the middle of the test.
    ASSERT_TRUE(RunLoopUntil([&] { return cycle->TestProcessesRunning(); }, 10000));

    AgentSettings applied = FakeToolSettings();
    applied.url = second.Url();
    applied.test_results_dir = work / "results2";
    cycle->ApplySettings(applied);

    ASSERT_TRUE(RunLoopUntil([&] { return second.RequestCount(FakeBuildServer::Report) >= 1; }, 20000));
    // Keeps the loop turning a little longer so that a wrong second post has a chance to show up
    // before the reports are counted.
    testsupport::RunLoopFor(300);
    const auto first = ReportsFor(100);
    ASSERT_EQ(first.size(), 1u) << "the running test's result reaches the server that handed it out, once";
    const json* xml = Part(first[0], "result_xml");
    ASSERT_NE(xml, nullptr);
    // dump() gives JSON text, in which the quotes of the XML are escaped, so the search string
    // contains backslashes before them.
    EXPECT_NE(xml->dump().find("tests=\\\"1\\\""), std::string::npos) << "its real result, read from the first folder";
    size_t atSecond = 0;
    for (const auto& r : second.Requests(FakeBuildServer::Report))
        for (const auto& part : r["parts"])
            if (part["name"] == "spec_id") {
                EXPECT_EQ(part["content"], "200") << "only the next test goes to the second server";
                ++atSecond;
            }
    EXPECT_EQ(atSecond, 1u);
    second.Stop();
}

// A test that prints megabytes and then leaves a result with no tests: the load error carries the
// end of what it printed, the same whether the view keeps the whole output (the window) or asks
// only for its end (the headless agent); only the page's copy differs.
TEST_F(ExecutionFixture, TheLoadErrorCarriesHeadAndTailOrTheEndTheViewKept) {
    // 3 MiB of numbered lines (so a wrong slice shows), then a line without a line end.
    AddTest("test_loud.py", "seq 1 100000 | sed 's/$/ ......................../'\nprintf 'THE LAST WORDS'\n" +
                                std::string("printf '%s' '") + Suite(0, 0) + "' > \"$OUT\"\n");
    std::string printed;
    // Must match what seq and sed print byte for byte, because slices of this string are compared
    // with what the agent posted.
    for (int i = 1; i <= 100000; ++i) printed += std::to_string(i) + " ........................\n";
    printed += "THE LAST WORDS\n";  // the last line completed, as the page shows it
    const std::string end = printed.substr(printed.size() - 64 * 1024);
    // The 65536-byte cut can fall inside a line or just before a line end, so leading spaces and
    // line ends are skipped. The final line end is dropped as well, since the load error ends with
    // the last word printed.
    std::string endOnly = end.substr(end.find_first_not_of(" \n"));
    endOnly.pop_back();
    // A view with the whole output lets the load error carry its head and its tail, as the
    // load-error text cuts them (the tail a little short, for the cut line).
    const std::string headAndTail =
        KeepHeadAndTail(printed.substr(0, printed.size() - 1), kLoadErrorHeadBytes, kLoadErrorTailBytes - 64);
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole output" : "end only");
        // The second round needs a new server and view, so the old agent is taken down before its
        // server. On the first round there is no server yet, hence the check.
        cycle.reset();
        if (server) server->Stop();
        view = RecordingView();
        view.keepsWholeOutput = whole;
        FakeBuildServerOptions recordAll;  // the posted document is up to a little over 1 MiB
        recordAll.maxRecordedContent = 2 << 20;
        // Created directly instead of through StartServer so that the recording options can be
        // passed. It fills the same member, which FakeToolSettings and ReportsFor read.
        server = std::make_unique<FakeBuildServer>(json{{"build", Build(7)}, {"tests", tests}}, recordAll);
        server->Start();
        StartCycle(FakeToolSettings());
        ASSERT_TRUE(RunLoopUntil([&] { return AllTestsDone(); }, 20000));
        auto reports = ReportsFor(100);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(json::parse(Part(reports[0], "result_xml")->value("content", ""))["TEST_LOAD_ERROR"],
                  whole ? headAndTail : endOnly);
        if (whole) {
            EXPECT_NE(view.testOutput.find(printed), std::string::npos) << "the page got all of it";
        } else {
            EXPECT_NE(view.testOutput.find(end), std::string::npos);
            // The page may hold at most 1023 bytes beyond the kept end, so under 66560 bytes in
            // all, against the roughly three million that were printed.
            EXPECT_LT(view.testOutput.size(), end.size() + 1024) << "no more than the end was kept";
        }
    }
}
