// The window after a real build, in each language, on a machine whose only locales are C and
// C.UTF-8. The build runs through the window's own cycle against the fake build server and holds
// one test of every kind the dashboard shows: passed, failed, a pytest result stamped with
// microseconds and a UTC offset, a path too long for its column, a test that leaves no result,
// one ended by the time limit, and one the user stops with the dashboard's Stop button. Then
// every dashboard cell must fit its column, each row must say what became of its test in that
// language, no label may be empty, and every page is photographed into
// <build>/test-artifacts/after-a-build/<language>-<page>.png.
#include <signal.h>
#include <wx/aui/auibook.h>
#include <wx/button.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/stattext.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FakeBuildServer.h"
#include "core/config/AppPaths.h"
#include "core/cycle/BuildCycle.h"
#include "gui/dashboard/DashboardPanel.h"
#include "gui/dashboard/StatsListCtrl.h"
#include "gui_test_support.h"

using namespace guitest;
using nlohmann::json;
using testsupport::RunLoopUntil;
using testsupport::WriteFile;

namespace {

// Stand-ins for the test tools: the fake pytest runs a test script as a shell script with $OUT
// naming the JUnit file the agent asked for.
const std::string kFakeTools = std::string(TANDREL_FIXTURES_DIR) + "/tools";

constexpr int kFirstSpecId = 100;
constexpr int kTimeLimitSeconds = 2;
// A fixed zone without a database: the When column of an offset time stamp shows this zone's
// time, which differs from both the stamp's own and UTC.
constexpr const char* kZone = "JST-9";

enum class Kind { Passed, Failed, PytestStamp, LongPath, NoResult, TimeLimit, Stopped };

struct BuildTest {
    Kind kind;
    std::string specFile;  // under the build's tests folder
    std::string script;    // what the fake pytest runs
};

std::string Writes(const std::string& xml) { return "cat > \"$OUT\" <<'XML'\n" + xml + "XML\n"; }

std::string Suite(int tests, int failures, int errors, const std::string& time, const std::string& stamp) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuite name=\"s\" tests=\"" +
           std::to_string(tests) + "\" failures=\"" + std::to_string(failures) + "\" errors=\"" +
           std::to_string(errors) + "\" time=\"" + time + "\" timestamp=\"" + stamp + "\"></testsuite>\n";
}

const char* const kLongPath =
    "features/checkout/international_payments/with_a_rather_long_folder_name/and_one_more_level/"
    "test_pays_with_a_card.py";

// The tests of the build in the order the server hands them out. The user's stop comes last: it
// stops the agent, so nothing after it would run.
std::vector<BuildTest> BuildTests(const std::string& pidFile, const std::string& readyFile) {
    const std::string notePid = "echo $$ >> '" + pidFile + "'\n";
    return {
        {Kind::Passed, "test_login.py", Writes(Suite(3, 0, 0, "0.42", "2026-12-16T05:10:00"))},
        {Kind::Failed, "test_checkout.py", Writes(Suite(10, 2, 1, "3725.5", "2026-12-16T05:11:00"))},
        {Kind::PytestStamp, "test_api.py",
         Writes(
             "<?xml version=\"1.0\" encoding=\"utf-8\"?><testsuites><testsuite name=\"pytest\" errors=\"0\" "
             "failures=\"0\" skipped=\"0\" tests=\"12\" time=\"0.421\" "
             "timestamp=\"2026-12-16T04:08:11.123456+02:00\" hostname=\"agent\"><testcase "
             "classname=\"test_api\" name=\"test_get\" time=\"0.010\" /></testsuite></testsuites>\n")},
        {Kind::LongPath, kLongPath, Writes(Suite(120, 0, 0, "59.99", "2026-12-16T05:12:00"))},
        {Kind::NoResult, "test_broken_import.py",
         "echo 'ImportError: No module named shop_client' >&2\nexit 4\n"},
        {Kind::TimeLimit, "test_hangs.py", notePid + "sleep 30\n"},
        {Kind::Stopped, "test_stopped_by_user.py", notePid + "touch '" + readyFile + "'\nsleep 30\n"},
    };
}

class PagesAfterABuild : public OnlyCUtf8Test {
  protected:
    void SetUp() override {
        OnlyCUtf8Test::SetUp();
        m_zone = std::make_unique<testsupport::ScopedEnv>("TZ", kZone);
        tzset();
    }

    void TearDown() override {
        // Only if the agent failed to end them: the groups of this test's own scripts.
        std::istringstream pids(testsupport::ReadFile(m_work / "pids"));
        for (long pid; pids >> pid;)
            if (testsupport::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find(m_work.path()) !=
                std::string::npos)
                kill(static_cast<pid_t>(-pid), SIGKILL);
        OnlyCUtf8Test::TearDown();
        m_zone.reset();
        tzset();
    }

    // The agent's configuration in the folder the fixture made: this server, a short time limit,
    // the next test at once, started on launch, and a variable for the build's application.
    void WriteConfig(const std::string& url) {
        // clang-format off
        const std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<config>\n"
            "    <master>\n"
            "        <url>" + url + "</url>\n"
            "    </master>\n"
            "    <agent start_on_launch=\"true\">\n"
            "        <name>ShotsAgent</name>\n"
            "        <idle_check_interval>5</idle_check_interval>\n"
            "        <build_check_interval>2</build_check_interval>\n"
            "        <browser headless=\"true\">chrome</browser>\n"
            "        <test_results_dir archive=\"false\">" + m_work / "results" + "</test_results_dir>\n"
            "        <execution_path>" + kFakeTools + ":/usr/bin:/bin</execution_path>\n"
            "        <temp_directory>" + m_work.path() + "</temp_directory>\n"
            "        <test_timeout>" + std::to_string(kTimeLimitSeconds) + "</test_timeout>\n"
            "        <kill_grace>1</kill_grace>\n"
            "        <immediate_next_test>true</immediate_next_test>\n"
            "    </agent>\n"
            "    <frameworks>\n"
            "        <rspec_command></rspec_command>\n"
            "        <cucumber_command></cucumber_command>\n"
            "        <mocha_js_command></mocha_js_command>\n"
            "        <pytest_command></pytest_command>\n"
            "    </frameworks>\n"
            "    <build>\n"
            "    </build>\n"
            "    <environment_variables>\n"
            "        <entry app_name=\"shop\" name=\"SHOP_TOKEN\" value=\"t\"/>\n"
            "    </environment_variables>\n"
            "</config>\n";
        // clang-format on
        WriteFile(m_config / "agent-config.xml", xml);
    }

    // Scripts in the checkout and the server's scenario for them.
    std::vector<BuildTest> PrepareBuild() {
        std::vector<BuildTest> tests = BuildTests(m_work / "pids", ReadyFile());
        json list = json::array();
        for (size_t i = 0; i < tests.size(); ++i) {
            const std::string path = m_work / ("checkout/tests/" + tests[i].specFile);
            wxFileName::Mkdir(wxFileName(wxString::FromUTF8(path)).GetPath(), wxS_DIR_DEFAULT,
                              wxPATH_MKDIR_FULL);
            WriteFile(path, tests[i].script);
            list.push_back(
                {{"spec_file", tests[i].specFile}, {"spec_id", kFirstSpecId + static_cast<int>(i)}});
        }
        wxFileName::Mkdir(wxString::FromUTF8(m_work / "results"), wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
        const json build = {{"build_id", 41},
                            {"mode", "functional_testing"},
                            {"app_name", "shop"},
                            {"test_syntax_framework", "pytest"},
                            {"agent_work_dir", m_work / "checkout"},
                            {"ui_tests_dir", "tests"},
                            {"agents_count", 1}};
        m_server = std::make_unique<FakeBuildServer>(json{{"build", build}, {"tests", list}});
        m_server->Start();
        return tests;
    }

    std::string ReadyFile() const { return m_work / "stop-me"; }

    // The result document the server received for a spec id; empty when not exactly one arrived.
    std::string ReportedDocument(int specId) const {
        std::vector<std::string> found;
        for (const auto& request : m_server->Requests(FakeBuildServer::Report)) {
            bool thisSpec = false;
            std::string document;
            for (const auto& part : request["parts"]) {
                if (part["name"] == "spec_id" && part["content"] == std::to_string(specId)) thisSpec = true;
                if (part["name"] == "result_xml") document = part.value("content", "");
            }
            if (thisSpec) found.push_back(document);
        }
        return found.size() == 1 ? found[0] : std::string();
    }

    static std::string LoadError(const std::string& document) {
        const json parsed = json::parse(document, nullptr, false);
        return parsed.is_object() && parsed.contains("TEST_LOAD_ERROR") &&
                       parsed["TEST_LOAD_ERROR"].is_string()
                   ? parsed["TEST_LOAD_ERROR"].get<std::string>()
                   : std::string("(no load error: " + document + ")");
    }

    testsupport::TempDir m_work;
    std::unique_ptr<FakeBuildServer> m_server;
    std::unique_ptr<testsupport::ScopedEnv> m_zone;
};

std::string Text(const wxString& text) { return text.utf8_string(); }

}  // namespace

TEST_P(PagesAfterABuild, EveryRowKindFitsAndEveryPageHasItsTexts) {
    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    auto seconds = [](Clock::time_point from) {
        return std::chrono::duration<double>(Clock::now() - from).count();
    };
    const std::vector<BuildTest> tests = PrepareBuild();
    WriteConfig(m_server->Url());
    // The window reads the configuration (and the language) from the fixture's folder.
    MainFrame* frame = OpenFrame();
    frame->StartWorkerThreads();
    frame->PageBook()->SetSelection(0);
    DashboardPanel* dashboard = frame->Dashboard();
    ASSERT_NE(dashboard, nullptr);
    ASSERT_EQ(Text(dashboard->StartStopButton()->GetLabel()), Text(_("Stop"))) << "started on launch";

    // The last test waits to be stopped; the six before it have run by then.
    ASSERT_TRUE(RunLoopUntil([&] { return FileExists(ReadyFile()); }, 60000))
        << "the build's last test never started; reports so far: "
        << m_server->RequestCount(FakeBuildServer::Report);
    const double toLastTest = seconds(begin);
    frame->PageBook()->SetSelection(0);
    testsupport::RunLoopFor(20);
    ASSERT_EQ(Text(dashboard->TestLabel()->GetLabel()), "test_stopped_by_user.py");
    // What a click on the dashboard's Stop button does.
    Click(dashboard->StartStopButton());
    EXPECT_EQ(Text(dashboard->StartStopButton()->GetLabel()), Text(_("Start")));

    StatsListCtrl* stats = dashboard->Stats();
    ASSERT_NE(stats, nullptr);
    const bool settled = RunLoopUntil(
        [&] {
            return m_server->RequestCount(FakeBuildServer::Report) >= tests.size() &&
                   !frame->Cycle().TestProcessesRunning() && dashboard->TestLabel()->GetLabel().IsEmpty();
        },
        30000);
    ASSERT_TRUE(settled) << "reports received: " << m_server->RequestCount(FakeBuildServer::Report) << " of "
                         << tests.size();
    const double toSettled = seconds(begin);
    testsupport::RunLoopFor(100);

    // What reached the server says each test really ended the way its row should tell.
    const int timeLimitId = kFirstSpecId + 5, noResultId = kFirstSpecId + 4, stoppedId = kFirstSpecId + 6;
    ASSERT_EQ(tests[5].kind, Kind::TimeLimit);
    EXPECT_EQ(LoadError(ReportedDocument(timeLimitId)),
              "the test exceeded the time limit of " + std::to_string(kTimeLimitSeconds) + " s");
    EXPECT_EQ(LoadError(ReportedDocument(stoppedId)), "the test was stopped on the agent");
    EXPECT_NE(LoadError(ReportedDocument(noResultId)).find("ImportError: No module named shop_client"),
              std::string::npos);
    for (int id = kFirstSpecId; id < kFirstSpecId + 4; ++id)
        EXPECT_NE(ReportedDocument(id).find("<testsuite"), std::string::npos) << "spec id " << id;

    // One row per test, found by its full path, saying in this language what became of it.
    const std::string ok = Text(wxGETTEXT_IN_CONTEXT("test result", "OK"));
    const std::string failed = Text(wxGETTEXT_IN_CONTEXT("test result", "Failed"));
    const std::string dash = "\xE2\x80\x93";
    struct Expected {
        std::string result;
        std::string count;
    };
    const std::map<Kind, Expected> expected = {
        {Kind::Passed, {ok, "3"}},
        {Kind::Failed, {failed, "10 (3)"}},
        {Kind::PytestStamp, {ok, "12"}},
        {Kind::LongPath, {ok, "120"}},
        {Kind::TimeLimit, {Text(_("Time limit")), dash}},
        {Kind::Stopped, {Text(_("Stopped")), dash}},
        {Kind::NoResult, {Text(_("Load error")), dash}},
    };
    std::map<std::string, long> rowOf;
    for (long row = 0; row < stats->GetItemCount(); ++row) rowOf[Text(stats->FullText(row, 1))] = row;
    for (const BuildTest& test : tests) {
        SCOPED_TRACE(test.specFile);
        const auto row = rowOf.find(test.specFile);
        ASSERT_NE(row, rowOf.end()) << "no row for this test";
        const Expected& want = expected.at(test.kind);
        EXPECT_EQ(Text(stats->GetItemText(row->second, 3)), want.result);
        EXPECT_EQ(Text(stats->GetItemText(row->second, 2)), want.count);
        if (want.result != ok) {
            EXPECT_EQ(Describe(stats->GetItemTextColour(row->second)), "(255,0,0)") << "not OK: red";
        }
    }
    EXPECT_EQ(stats->GetItemCount(), static_cast<int>(tests.size()));
    // 04:08:11 at +02:00 is 02:08:11 UTC, 11:08:11 in the zone this test runs in.
    if (rowOf.count("test_api.py")) {
        EXPECT_EQ(Text(stats->GetItemText(rowOf["test_api.py"], 0)), " 2026-12-16 11:08:11");
    }
    if (rowOf.count(kLongPath)) {
        const std::string cell = Text(stats->GetItemText(rowOf[kLongPath], 1));
        EXPECT_NE(cell.find("\xE2\x80\xA6"), std::string::npos) << "cut in the middle: " << cell;
        EXPECT_EQ(cell.substr(cell.size() - std::string("/test_pays_with_a_card.py").size()),
                  "/test_pays_with_a_card.py")
            << "the file name stays whole: " << cell;
    }
    ExpectCellsFitColumns(stats, "after the build");

    const std::string language = GetParam().name;
    const auto pagesBegin = Clock::now();
    ShowEveryPage(frame, [&](const std::string& page) {
        SaveScreenshot(frame, "after-a-build/" + language + "-" + page + ".png");
        ExpectNoEmptyLabel(frame, page);
        ExpectHeadersFit(frame, page);
    });
    std::printf(
        "[ figures  ] %-5s last test started after %.2f s, build settled after %.2f s, pages %.2f s\n",
        language.c_str(), toLastTest, toSettled, seconds(pagesBegin));
}

INSTANTIATE_TEST_SUITE_P(Languages, PagesAfterABuild, ::testing::ValuesIn(kOnlyC), OnlyCLanguageName);
