// The build server protocol against the scripted fake server: what the agent sends, and how it
// reads every kind of answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/log.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FakeBuildServer.h"
#include "core/server/NetworkUtils.h"
#include "core/server/TandrelIntegration.h"
#include "core/server/TransferAbort.h"
#include "support/TestSupport.h"

using nlohmann::json;
using testsupport::CaptureStdout;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// POSIX leaves it to the program to declare this. It is handed to posix_spawn below, so the fake
// server program inherits the test's environment.
extern char** environ;

namespace {

// Collects the activity log's lines while it is alive. It becomes wxWidgets' active log target on
// construction and puts the former one back on destruction, so recorders must end in the reverse
// order of their creation.
class LogRecorder : public wxLog {
  public:
    LogRecorder() { m_previous = wxLog::SetActiveTarget(this); }
    ~LogRecorder() override { wxLog::SetActiveTarget(m_previous); }
    std::vector<std::string> messages;

  protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
        // Only message-level records are kept; other levels are swallowed, so a test that expects
        // no messages says nothing about them.
        if (level == wxLOG_Message) messages.push_back(msg.utf8_string());
    }

  private:
    wxLog* m_previous = nullptr;
};

// The build most tests hand out. It leaves out the two optional load keys, and its id 7 is the one
// used in the request paths and the calls below.
const json SampleBuild = {
    {"build_id", 7},
    {"mode", "functional_testing"},
    {"app_name", "shop"},
    {"test_syntax_framework", "RSpec"},
    {"agent_work_dir", "/srv/shop;/home/ci/shop"},
    {"ui_tests_dir", "spec"},
    {"agents_count", 3},
};

// Sets only the three values the requests carry: the URL, the agent's name, and the browser, which
// comes back as the fifth form part of a report.
AgentSettings Settings(const std::string& url, const std::string& name) {
    AgentSettings settings;
    settings.url = url;
    settings.name = name;
    settings.browser = "firefox";
    return settings;
}

// Binding to port 0 makes the kernel choose a free port, and getsockname reads back which one. The
// socket never listens and is closed again, so a connection to that port is refused at once.
std::string ClosedPortUrl() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Turns the whole record into JSON, so a test can compare all nine fields in one step, overlay
// expected changes with update(), and get both sides printed on a mismatch.
json Fields(const BuildAssignment& b) {
    return {{"build_id", b.build_id},
            {"mode", b.mode},
            {"app_name", b.app_name},
            {"test_syntax_framework", b.test_syntax_framework},
            {"agent_work_dir", b.agent_work_dir},
            {"ui_tests_dir", b.ui_tests_dir},
            {"agents_count", b.agents_count},
            {"load_repeat_times_within_test", b.load_repeat_times_within_test},
            {"load_server_url", b.load_server_url}};
}

// Keeps the order in which the parts arrived, so comparing the result checks order as well as
// presence.
json PartNames(const json& request) {
    json names = json::array();
    for (const json& part : request["parts"]) names.push_back(part["name"]);
    return names;
}

}  // namespace

// A quitting build cycle elsewhere in this binary leaves transfers aborted.
class TandrelIntegration : public ::testing::Test {
  protected:
    void SetUp() override { ResetTransferAbort(); }
};
// A second name for the same fixture: tests of the fake server itself form their own suite but
// still start with transfers allowed.
class FakeServer : public TandrelIntegration {};

// Letters, digits, dot, hyphen, underscore and tilde pass through. Everything else is escaped byte
// by byte: a space becomes %20 and not a plus, the percent sign becomes %25, and ü, two bytes in
// UTF-8, becomes %C3%BC.
TEST_F(TandrelIntegration, EncodeQueryValueLeavesOnlyUnreservedBytes) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"A1", "A1"},
        {"10.0.0.5", "10.0.0.5"},
        {"build-agent_2.~x", "build-agent_2.~x"},
        {"lab agent", "lab%20agent"},
        {"a&b=c#d", "a%26b%3Dc%23d"},
        {"x+y/z?%", "x%2By%2Fz%3F%25"},
        {"Prüfer", "Pr%C3%BCfer"},
        {"東京", "%E6%9D%B1%E4%BA%AC"},
        {"", ""},
    };
    for (const auto& [name, want] : rows) EXPECT_EQ(EncodeQueryValue(name), want) << "name: " << name;
}

TEST_F(TandrelIntegration, RequestsGoToTheConfiguredUrlWithTheAgentName) {
    struct Row {
        std::string prefix;     // the fake server's path prefix
        std::string urlSuffix;  // appended to the server's URL in the settings
        std::string name;
        std::string wantPathStart;
        std::string wantQueryName;
    };
    // A slash at the end of the configured URL is kept, not merged: with suffix "/" the target
    // begins "//parallel/building", as wantPathStart supplies one slash and the path the other.
    const std::vector<Row> rows = {
        {"", "", "A1", "", "A1"},
        {"", "/", "10.0.0.5", "/", "10.0.0.5"},
        {"/tandrel", "", "lab agent&x#1", "/tandrel", "lab%20agent%26x%231"},
        {"/tandrel", "/", "Prüfer+1", "/tandrel/", "Pr%C3%BCfer%2B1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("prefix '" + row.prefix + "' suffix '" + row.urlSuffix + "' name '" + row.name + "'");
        FakeBuildServer server({{"prefix", row.prefix}, {"build", SampleBuild}, {"tests", json::array()}});
        server.Start();
        const AgentSettings settings = Settings(server.Url() + row.urlSuffix, row.name);

        CaptureStdout out;
        // The order of these three calls decides which entry of requests is which below. The null
        // callback is never needed here, since the request for the next test succeeds.
        CheckNewBuild(settings);
        GetNextTest(settings.url, settings.name, 7, nullptr);
        PostTestResult(settings, 7, 42, "spec/a_spec.rb", "<testsuite/>", "");
        out.Text();

        const std::vector<json> requests = server.Requests();
        ASSERT_EQ(requests.size(), 3u);
        const std::string building = row.wantPathStart + "/parallel/building";
        const std::string nextTest = row.wantPathStart + "/parallel/builds/7/next_test";
        const std::string report = row.wantPathStart + "/parallel/builds/7/report_test_result";
        EXPECT_EQ(requests[0]["endpoint"], FakeBuildServer::Building);
        EXPECT_EQ(requests[0]["method"], "GET");
        // The target is the raw text that was sent and the query its decoded form. Comparing both
        // shows that the name is escaped on the wire and still arrives as configured.
        EXPECT_EQ(requests[0]["target"], building + "?ip_address=" + row.wantQueryName);
        EXPECT_EQ(requests[0]["query"], json({{"ip_address", row.name}}));
        EXPECT_EQ(requests[1]["endpoint"], FakeBuildServer::NextTest);
        EXPECT_EQ(requests[1]["target"], nextTest + "?ip_address=" + row.wantQueryName);
        EXPECT_EQ(requests[1]["query"], json({{"ip_address", row.name}}));
        EXPECT_EQ(requests[2]["endpoint"], FakeBuildServer::Report);
        EXPECT_EQ(requests[2]["method"], "POST");
        EXPECT_EQ(requests[2]["target"], report);
        // Five parts means no zip, as the path given was empty. Index 3 is the agent's name, which
        // a multipart form carries without percent escapes.
        ASSERT_EQ(requests[2]["parts"].size(), 5u);
        EXPECT_EQ(requests[2]["parts"][3]["content"], row.name)
            << "the form field carries the name unchanged";
    }
}

TEST_F(TandrelIntegration, BuildCheckReadsEveryKindOfAnswer) {
    struct Row {
        std::string name;
        json script;  // the fake server's answer, without its count
        bool wantOk;
        json wantData;            // null: compare only the error text
        std::string wantError;    // for rows that are not ok
        std::string wantConsole;  // prefix of the console output; empty: nothing printed
        std::string wantLog;      // the one activity-log line; kParseLog: the parse complaint
    };
    // kParseLog is only a marker that the loop below compares with; it is never expected as log
    // text. The parse complaint contains the JSON library's own wording, so it is checked by its
    // beginning and against the console.
    const std::string kNoLog, kParseLog = "parse";
    const std::string parseLine = "[WARN] Error on parsing new build data[json.exception.parse_error.";
    const std::string statusLine = "[WARN] Build check: the server answered 500 Internal Server Error";
    const std::vector<Row> rows = {
        {"idle", {{"body", {{"error", "Idle"}}}}, false, {{"error", "Idle"}}, "Idle", "", kNoLog},
        {"none", {{"body", {{"error", "None"}}}}, false, {{"error", "None"}}, "None", "", kNoLog},
        {"not allowed",
         {{"body", {{"error", "Agent A1 Not Allowed"}}}},
         false,
         {{"error", "Agent A1 Not Allowed"}},
         "Agent A1 Not Allowed",
         "",
         kNoLog},
        {"a build", {{"body", SampleBuild}}, true, SampleBuild, "", "", kNoLog},
        {"empty object", {{"body", json::object()}}, true, json::object(), "", "", kNoLog},
        {"build id 0", {{"body", {{"build_id", 0}}}}, true, {{"build_id", 0}}, "", "", kNoLog},
        {"500 with a JSON error",
         {{"status", 500}, {"body", {{"error", "Internal"}}}},
         false,
         {{"error", "Internal"}},
         "Internal",
         "",
         kNoLog},
        {"500 with a page: the status is named, the described error kept",
         {{"status", 500}, {"body", "Internal Server Error"}},
         false,
         {{"error", "Unrecognizable format"}},
         "Unrecognizable format",
         statusLine,
         statusLine},
        {"empty body",
         {{"body", ""}},
         false,
         {{"error", "Unrecognizable format"}},
         "Unrecognizable format",
         parseLine,
         kParseLog},
        {"1024 bytes", {{"body", SampleBuild}, {"pad_to", 1024}}, true, nullptr, "", "", kNoLog},
        {"1025 bytes",
         {{"body", SampleBuild}, {"pad_to", 1025}},
         false,
         {{"error", "Unrecognizable format"}},
         "Unrecognizable format",
         parseLine,
         kParseLog},
        {"an array",
         {{"body", json::array({1, 2})}},
         false,
         {{"error", "Unrecognizable format"}},
         "Unrecognizable format",
         "[WARN] Error on parsing new build data",
         kParseLog},
        {"dropped",
         {{"drop", true}},
         false,
         {{"error", "Server returned nothing (no headers, no data)"}},
         "Server returned nothing (no headers, no data)",
         "curl failed |",
         kNoLog},
    };
    // The script gives each row's answer exactly once, in table order, so check number i receives
    // the answer of rows[i]. A row added in the middle also moves the two padded rows, which are
    // addressed by index at the end.
    std::vector<json> answers;
    for (const Row& row : rows) answers.push_back(row.script);
    FakeBuildServer server(json{{"scripts", {{"building", FakeBuildServer::OneAnswerEach(answers)}}}});
    server.Start();
    const AgentSettings settings = Settings(server.Url(), "A1");

    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        // A fresh recorder and capture for each row, so that messages and console hold the output
        // of this one check.
        LogRecorder log;
        CaptureStdout out;
        const BuildCheckResult result = CheckNewBuild(settings);
        const std::string console = out.Text();

        EXPECT_EQ(result.ok, row.wantOk);
        if (!row.wantData.is_null()) {
            // Rows with null data, such as the padded one of 1024 bytes, have their data left
            // unchecked here.
            EXPECT_EQ(result.data, row.wantData);
        }
        if (!row.wantOk) {
            // The default makes a missing error key show up as a readable mismatch instead of an
            // exception.
            EXPECT_EQ(result.data.value("error", std::string("<none>")), row.wantError);
        }
        if (row.wantConsole.empty()) {
            EXPECT_EQ(console, "");
        } else {
            // rfind with position 0 can match only at the very start, so this is a prefix test.
            EXPECT_EQ(console.rfind(row.wantConsole, 0), 0u) << console;
        }
        if (row.wantLog == kParseLog) {
            ASSERT_EQ(log.messages.size(), 1u);
            EXPECT_EQ(log.messages[0].rfind("[WARN] Error on parsing new build data: ", 0), 0u)
                << log.messages[0];
            // Log and console carry the same complaint with one difference: the log puts a colon
            // and a space after the fixed words, the console does not. So the log's lead is cut
            // off, and the rest, with a newline added, must follow the fixed words on the console.
            EXPECT_EQ(console, "[WARN] Error on parsing new build data" +
                                   log.messages[0].substr(
                                       std::string("[WARN] Error on parsing new build data: ").size()) +
                                   "\n");
        } else if (!row.wantLog.empty()) {
            // The status warning is worded the same in both places; the console only adds the
            // newline.
            EXPECT_EQ(log.messages, std::vector<std::string>{row.wantLog});
            EXPECT_EQ(console, row.wantLog + "\n");
        } else {
            EXPECT_TRUE(log.messages.empty());
        }
    }
    // The padded rows really were the sizes they claim.
    const std::vector<json> requests = server.Requests();
    // Without this check the two size rows could pass for the wrong reason. Rows 9 and 10 carry
    // the same build padded to 1024 and 1025 bytes: the first is accepted, and the single extra
    // byte makes the second unreadable.
    ASSERT_EQ(requests.size(), rows.size());
    EXPECT_EQ(requests[9]["answer"]["size"], 1024);
    EXPECT_EQ(requests[10]["answer"]["size"], 1025);
}

// With no answer at all, the transfer's own error text takes the place of the server's error, so
// callers find it under the same key.
TEST_F(TandrelIntegration, BuildCheckOnAClosedPortCarriesTheTransportError) {
    CaptureStdout out;
    const BuildCheckResult result = CheckNewBuild(Settings(ClosedPortUrl(), "A1"));
    out.Text();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.data, json({{"error", "Couldn't connect to server"}}));
}

TEST_F(TandrelIntegration, ReadBuildAssignmentFillsInOrderAndStopsAtTheFirstBadField) {
    // The constructed record with some fields changed.
    auto want = [](const json& changes) {
        // Starts from a default record and overlays the given fields, so each row names just what
        // was filled in before reading stopped.
        json fields = Fields(BuildAssignment());
        fields.update(changes);
        return fields;
    };
    // A complete answer with the optional load keys. The rows below are copies of it with one
    // thing changed or removed.
    const json full = {{"build_id", 12},
                       {"mode", "load_testing"},
                       {"app_name", "shop"},
                       {"test_syntax_framework", "Cucumber"},
                       {"agent_work_dir", "/srv/shop"},
                       {"ui_tests_dir", "features"},
                       {"agents_count", 4},
                       {"load_repeat_times_within_test", 5},
                       {"load_server_url", "http://load.example:8080"}};
    auto changed = [&](const json& changes) {
        json data = full;
        data.update(changes);
        return data;
    };
    // Used both as input and as expectation: the two missing keys are no error, and their fields
    // keep the defaults.
    json noLoadKeys = full;
    noLoadKeys.erase("load_repeat_times_within_test");
    noLoadKeys.erase("load_server_url");
    json noMode = full;
    noMode.erase("mode");
    // What has been read when agents_count fails. With the rows below it pins the order: build id,
    // framework, then mode and the rest up to ui_tests_dir, then agents_count and the load keys.
    // That is why the row without a mode still has its framework.
    const json throughUiTestsDir = {
        {"build_id", 12},     {"test_syntax_framework", "Cucumber"}, {"mode", "load_testing"},
        {"app_name", "shop"}, {"agent_work_dir", "/srv/shop"},       {"ui_tests_dir", "features"}};

    struct Row {
        std::string name;
        json data;
        bool wantThrow;
        json want;
    };
    // Some values are adjusted rather than refused: the build id 12.9 is cut to 12, and an empty
    // framework becomes RSpec. A null is no substitute for leaving a key out: load_server_url may
    // be absent, but null throws.
    const std::vector<Row> rows = {
        {"complete", full, false, want(full)},
        {"without the optional load keys", noLoadKeys, false, want(noLoadKeys)},
        {"empty object", json::object(), true, want({{"build_id", -1}})},
        {"build id as text", changed({{"build_id", "12"}}), true, want({{"build_id", -1}})},
        {"fractional build id", changed({{"build_id", 12.9}}), false, want(full)},
        {"empty framework", changed({{"test_syntax_framework", ""}}), false,
         want(changed({{"test_syntax_framework", "RSpec"}}))},
        {"no mode", noMode, true, want({{"build_id", 12}, {"test_syntax_framework", "Cucumber"}})},
        {"agents count as text", changed({{"agents_count", "4"}}), true, want(throughUiTestsDir)},
        {"null load server url", changed({{"load_server_url", nullptr}}), true,
         want(changed({{"load_server_url", ""}}))},
        {"not an object", json::array({12}), true, want({{"build_id", -1}})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BuildAssignment build;
        if (row.wantThrow) {
            // A missing required key and a value of the wrong kind give the same exception type,
            // so a caller needs one handler for both.
            EXPECT_THROW(ReadBuildAssignment(row.data, build), json::type_error);
        } else {
            EXPECT_NO_THROW(ReadBuildAssignment(row.data, build));
        }
        // Compared after a throw too: the fields read before the bad one stay set, and the later
        // ones keep their defaults.
        EXPECT_EQ(Fields(build), row.want);
    }
}

// Found by fuzzing the build-check answer: numbers beyond 32 bits were converted unchecked (a
// double out of range is undefined behaviour, a large integer wrapped round to another build id).
TEST_F(TandrelIntegration, BuildAnswerNumbersAreReadInFullWidthOrRefusedNeverWrapped) {
    // load_server_url may be left out because it is optional. Each row replaces one number in this
    // otherwise valid answer.
    const json base = {{"build_id", 12},          {"mode", "load_testing"}, {"app_name", "shop"},
                       {"test_syntax_framework", "RSpec"}, {"agent_work_dir", "/srv"},  {"ui_tests_dir", "spec"},
                       {"agents_count", 4},        {"load_repeat_times_within_test", 5}};
    struct Row {
        const char* key;
        json value;
        bool refused;
        int64_t read;  // the value read when not refused
    };
    // Build ids are 64-bit; the counts stay 32-bit.
    const Row rows[] = {
        {"build_id", 4294967303u, false, 4294967303LL},
        {"build_id", 18446744073709551615u, true, 0},
        {"build_id", 1e300, true, 0},
        {"build_id", 2147483647, false, 2147483647},
        {"build_id", 2147483647.5, false, 2147483647},
        {"agents_count", 4294967303u, true, 0},
        {"agents_count", 1e20, true, 0},
        {"load_repeat_times_within_test", -1e300, true, 0},
    };
    // The first value is 2 to the power 32 plus 7: cut to 32 bits it would read as build 7, a
    // different build. The second is the largest unsigned 64-bit number and does not fit a signed
    // id. The half in 2147483647.5 is dropped, not rounded up.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " = " + row.value.dump());
        json data = base;
        data[row.key] = row.value;
        BuildAssignment build;
        if (row.refused) {
            // This is the standard library's exception. The JSON library's own out_of_range does
            // not derive from it, so a range refusal cannot be confused with an error from the
            // parser's side.
            EXPECT_THROW(ReadBuildAssignment(data, build), std::out_of_range);
            // A refused id leaves the record at -1. The other refused rows are not checked for
            // this, because the id is read before the counts and is already 12 by then.
            if (std::string(row.key) == "build_id") EXPECT_EQ(build.build_id, -1);
        } else {
            ASSERT_NO_THROW(ReadBuildAssignment(data, build));
            // Comparing the id alone is enough, as all the accepted rows change build_id.
            EXPECT_EQ(build.build_id, row.read);
        }
    }
}

// Each bar adds a piece, so one bar gives two pieces and two bars give three, empty ones included.
// Nothing is trimmed: the line ends in the last row stay in the pieces. "Invalid|nil" gets no
// special treatment at this level.
TEST_F(TandrelIntegration, NextTestAnswerIsSplitAtEveryBar) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
        {"spec/login_spec.rb|42", {"spec/login_spec.rb", "42"}},
        {"spec/a_spec.rb|7|", {"spec/a_spec.rb", "7", ""}},
        {"a||b", {"a", "", "b"}},
        {"|", {"", ""}},
        {"", {""}},
        {"Invalid|nil", {"Invalid", "nil"}},
        {"spec/x.rb\n|7\r\n", {"spec/x.rb\n", "7\r\n"}},
    };
    std::vector<json> answers;
    // One answer for each row in table order; the loop below has to ask in the same order.
    for (const auto& row : rows) answers.push_back({{"body", row.first}});
    FakeBuildServer server(json{{"scripts", {{"next_test", FakeBuildServer::OneAnswerEach(answers)}}}});
    server.Start();

    for (const auto& [body, want] : rows) {
        SCOPED_TRACE("body '" + body + "'");
        int failures = 0;
        EXPECT_EQ(GetNextTest(server.Url(), "A1", 7, [&](const std::string&) { ++failures; }), want);
        // Even an empty body counts as an answer: it yields one empty piece and no call to the
        // failure callback. A failed request yields no pieces at all, as the next test shows.
        EXPECT_EQ(failures, 0);
    }
}

TEST_F(TandrelIntegration, FailedNextTestRequestGivesNoPiecesAndTheErrorToTheCaller) {
    FakeBuildServer server(json{{"scripts", {{"next_test", json::array({{{"count", 1}, {"drop", true}}})}}}});
    server.Start();
    // The first row never reaches the fake server, so the single scripted drop is still there for
    // the second.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {ClosedPortUrl(), "Couldn't connect to server"},
        {server.Url(), "Server returned nothing (no headers, no data)"},
    };
    for (const auto& [url, wantError] : rows) {
        SCOPED_TRACE(url);
        std::vector<std::string> errors;
        CaptureStdout out;
        const std::vector<std::string> pieces =
            GetNextTest(url, "A1", 7, [&](const std::string& error) { errors.push_back(error); });
        out.Text();
        EXPECT_TRUE(pieces.empty());
        // Comparing the whole vector also shows that the callback ran exactly once for the
        // failure.
        EXPECT_EQ(errors, std::vector<std::string>{wantError});
    }
}

TEST_F(TandrelIntegration, ReportSendsFivePartsAndTheZipOnlyForARegularFile) {
    TempDir dir;
    TempDir zips;
    // 3007 bytes, most of them zero: code that treated the file as a C string would cut it short,
    // and the size and content checks below would show it.
    const std::string zipBytes = std::string("PK\x03\x04", 4) + std::string(3000, '\0') + "end";
    WriteFile(dir / "screenshots.zip", zipBytes);
    // The second argument gives the server a folder in which to keep uploaded zips, so their bytes
    // can be read back through saved_path.
    FakeBuildServer server({{"build", SampleBuild}}, FakeBuildServerOptions{"", zips.path()});
    server.Start();
    const AgentSettings settings = Settings(server.Url(), "lab agent&1");
    // Holds line breaks, quotes and a non-ASCII letter, so that any re-encoding of the XML on its
    // way would change the compared part.
    const std::string resultXml = "<?xml version=\"1.0\"?>\n<testsuite name=\"Prüfung\" tests=\"1\"/>\n";

    struct Row {
        std::string name;
        std::string zipPath;
        bool wantZip;
    };
    // A path that is missing or names a folder does not fail the report: it goes out with the five
    // text parts only and is still answered OK.
    const std::vector<Row> rows = {
        {"no zip", "", false},
        {"missing file", dir / "absent.zip", false},
        {"a folder", dir.path(), false},
        {"existing zip", dir / "screenshots.zip", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The server runs through all rows, so the count before the call is what shows that this
        // call sent exactly one report.
        const size_t before = server.RequestCount(FakeBuildServer::Report);
        EXPECT_EQ(PostTestResult(settings, 7, 42, "spec/login_spec.rb", resultXml, row.zipPath), "OK");
        const std::vector<json> reports = server.Requests(FakeBuildServer::Report);
        ASSERT_EQ(reports.size(), before + 1);
        const json& parts = reports.back()["parts"];
        // The zip is expected last. The value checks below go by position, and parts[5] is safe to
        // read only because this assertion has held.
        json wantNames = {"spec_id", "spec_file", "result_xml", "ip_address", "browser"};
        if (row.wantZip) wantNames.push_back("screenshot_zip");
        ASSERT_EQ(PartNames(reports.back()), wantNames);
        const std::vector<std::string> wantValues = {"42", "spec/login_spec.rb", resultXml, "lab agent&1",
                                                     "firefox"};
        for (size_t i = 0; i < wantValues.size(); ++i) {
            EXPECT_EQ(parts[i]["content"], wantValues[i]) << parts[i]["name"];
            // An empty filename shows that the part was sent as a plain form field and not as a
            // file upload.
            EXPECT_EQ(parts[i]["filename"], "") << parts[i]["name"];
        }
        if (row.wantZip) {
            const json& zip = parts[5];
            EXPECT_EQ(zip["filename"], "screenshots.zip");
            EXPECT_EQ(zip["content_type"], "application/zip");
            EXPECT_EQ(zip["size"], zipBytes.size());
            ASSERT_TRUE(zip.contains("saved_path"));
            // Compared inside EXPECT_TRUE, so a mismatch does not print thousands of binary bytes.
            EXPECT_TRUE(ReadFile(zip["saved_path"].get<std::string>()) == zipBytes);
        }
    }
}

TEST_F(TandrelIntegration, ReportReturnsTheServerBodyWhateverItIs) {
    // Three scripted reports and then the regular answer: the fourth row, past the end of the
    // script, gets OK. The rows must stay in this order.
    FakeBuildServer server({{"build", SampleBuild},
                            {"scripts",
                             {{"report",
                               {{{"count", 1}, {"body", "Error"}},
                                {{"count", 2}, {"status", 500}, {"body", "Internal Server Error"}},
                                {{"count", 3}, {"drop", true}}}}}}});
    server.Start();
    const AgentSettings settings = Settings(server.Url(), "A1");
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Error", ""}, {"Internal Server Error", ""}, {"", "ERROR: post result error\n"}, {"OK", ""}};
    for (const auto& [wantBody, wantConsole] : rows) {
        SCOPED_TRACE("want '" + wantBody + "'");
        CaptureStdout out;
        // The HTTP status makes no difference to the return value: the body of the 500 answer
        // comes back like any other. Only the dropped connection gives an empty text, together
        // with a line on the console.
        EXPECT_EQ(PostTestResult(settings, 7, 1, "spec/a_spec.rb", "<testsuite/>", ""), wantBody);
        EXPECT_EQ(out.Text(), wantConsole);
    }
}

// The fake server's own contract, which the build-cycle tests build on, driven by the agent's calls.
TEST_F(FakeServer, PlaysABuildFromIdleToDone) {
    // One spec id is a number and the other a text, since a scenario may use either. The script
    // rejects the second report only, counting reports from 1.
    FakeBuildServer server({{"idle_checks", 2},
                            {"build", SampleBuild},
                            {"tests",
                             {{{"spec_file", "spec/a_spec.rb"}, {"spec_id", 1}},
                              {{"spec_file", "spec/b_spec.rb"}, {"spec_id", "2"}}}},
                            {"scripts", {{"report", {{{"count", 2}, {"body", "Error"}}}}}}});
    server.Start();
    const AgentSettings settings = Settings(server.Url(), "A1");
    auto check = [&] { return CheckNewBuild(settings).data; };
    auto next = [&](int buildId) { return GetNextTest(settings.url, settings.name, buildId, nullptr); };
    auto report = [&](int specId) { return PostTestResult(settings, 7, specId, "spec", "<testsuite/>", ""); };
    using Pieces = std::vector<std::string>;

    EXPECT_EQ(check(), json({{"error", "Idle"}}));
    EXPECT_EQ(check(), json({{"error", "Idle"}}));
    EXPECT_EQ(check(), SampleBuild);
    // Asking for a different build must not use up a test: the next call, for build 7, still gets
    // the first one.
    EXPECT_EQ(next(8), (Pieces{"Invalid", "nil"})) << "another build's tests are not handed out";
    EXPECT_EQ(next(7), (Pieces{"spec/a_spec.rb", "1"}));
    EXPECT_EQ(next(7), (Pieces{"spec/b_spec.rb", "2"}));
    // Both tests have been handed out, so the answer is the same as for an unknown build.
    EXPECT_EQ(next(7), (Pieces{"Invalid", "nil"}));
    EXPECT_EQ(report(1), "OK");
    EXPECT_EQ(report(2), "Error");
    EXPECT_EQ(check(), SampleBuild) << "a rejected report leaves the build open";
    EXPECT_FALSE(server.BuildFinished());
    // The third report is past the script and is accepted. Both specs have now been reported
    // successfully, which closes the build, and the next check finds none.
    EXPECT_EQ(report(2), "OK");
    EXPECT_TRUE(server.BuildFinished());
    EXPECT_EQ(check(), json({{"error", "None"}}));

    // The same running server is given a second build. The order of these calls does not show to
    // the agent, as no request is made until all four are done.
    json nextBuild = SampleBuild;
    nextBuild["build_id"] = 8;
    server.SetBuild(nextBuild);
    server.SetNextTests(json::array({{{"spec_file", "spec/c_spec.rb"}, {"spec_id", 3}}}));
    server.SetNoBuildAnswer({{"error", "Idle"}});
    server.SetIdleChecks(1);
    // One new idle check is counted from here, whatever the first build used up. After the last
    // report the no-build answer is Idle, as set above, instead of None.
    EXPECT_EQ(check(), json({{"error", "Idle"}}));
    EXPECT_EQ(check(), nextBuild);
    EXPECT_EQ(next(8), (Pieces{"spec/c_spec.rb", "3"}));
    EXPECT_EQ(PostTestResult(settings, 8, 3, "spec/c_spec.rb", "<testsuite/>", ""), "OK");
    EXPECT_EQ(check(), json({{"error", "Idle"}}));
    // Five checks during the first build and three during the second.
    EXPECT_EQ(server.RequestCount(FakeBuildServer::Building), 8u);
}

TEST_F(FakeServer, DelaysTheAnswerAndStopCutsALongDelayShort) {
    FakeBuildServer server(
        {{"build", SampleBuild},
         {"scripts",
          {{"building", {{{"count", 1}, {"delay_ms", 300}}, {{"count", 2}, {"delay_ms", 60000}}}}}}});
    server.Start();
    const AgentSettings settings = Settings(server.Url(), "A1");
    using Clock = std::chrono::steady_clock;

    auto start = Clock::now();
    EXPECT_EQ(CheckNewBuild(settings).data, SampleBuild) << "a delay alone keeps the regular answer";
    // Slightly under the scripted 300 ms, to leave room for clock rounding.
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 0.29);

    // The second check meets the delay of 60 seconds, so it runs in its own thread while this one
    // stops the server.
    std::thread client([&] {
        CaptureStdout out;
        CheckNewBuild(settings);
    });
    // Makes sure that the request has arrived and is being held; stopping earlier would not test
    // the delay. It also shows that a request is counted before its delay is over.
    ASSERT_TRUE(server.WaitForRequestCount(FakeBuildServer::Building, 2, 5000));
    start = Clock::now();
    server.Stop();
    client.join();
    // The time includes the join, so both must end early: Stop, and the client that was waiting
    // for its answer. Five seconds is generous but far below the delay.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
}

TEST_F(FakeServer, RejectsScenariosOutsideTheSchema) {
    // Each row breaks the schema in its own way. Among them are a misspelt key, which must be
    // refused and not ignored, a count of 0, a range that runs backwards from 3 to 2, a prefix
    // without its leading slash, and checkout files that are absolute or climb out with "..".
    const std::vector<json> rows = {
        json::array(),
        {{"bulid", SampleBuild}},
        {{"build", "7"}},
        {{"tests", {{{"spec_file", "a"}}}}},
        {{"tests", {{{"spec_file", "a"}, {"spec_id", 1}, {"extra", 1}}}}},
        {{"scripts", {{"checkout", json::array()}}}},
        {{"scripts", {{"building", {{{"status", 500}}}}}}},
        {{"scripts", {{"building", {{{"count", 0}}}}}}},
        {{"scripts", {{"building", {{{"count", {3, 2}}}}}}}},
        {{"scripts", {{"building", {{{"count", 1}, {"delay", 5}}}}}}},
        {{"prefix", "ci"}},
        {{"checkout", "/tmp/x"}},
        {{"checkout", {{"files", json::object()}}}},
        {{"checkout", {{"path", "/tmp/x"}, {"files", {{"/etc/passwd", "x"}}}}}},
        {{"checkout", {{"path", "/tmp/x"}, {"files", {{"a/../../up", "x"}}}}}},
        {{"checkout", {{"path", "/tmp/x"}, {"files", {{"a", 1}}}}}},
    };
    // The constructor itself must throw: Start is never called, so a bad scenario is refused
    // before anything is served.
    for (const json& scenario : rows)
        EXPECT_THROW(FakeBuildServer server(scenario), std::invalid_argument) << scenario.dump();
}

TEST_F(FakeServer, ProgramServesTheSampleScenarioAndRecordsJsonLines) {
    const std::string program = std::string(TANDREL_BINARY_DIR) + "/bin/fake-build-server";
    const std::string scenario =
        std::string(TANDREL_SOURCE_DIR) + "/tools/fake-build-server/sample-scenario.json";
    // Checked first, so a program that was not built is reported by name and not as a failed
    // spawn.
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program << " is not built";
    TempDir dir;
    const std::string record = dir / "requests.jsonl";

    // The child's standard output goes into this pipe. The program is started with port 0 and so
    // picks a free port, and its first line is the only way to learn which one.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string checkout = dir / "shop";
    std::vector<std::string> args = {program,    "--scenario", scenario,    "--port",     "0",
                                     "--record", record,       "--zip-dir", dir.path(), "--checkout",
                                     checkout};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before the spawn.
    // The array has to end in a null pointer.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must be closed; otherwise a child that dies without
    // printing would leave the read below waiting for ever instead of ending.
    close(out[1]);

    std::string firstLine;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') firstLine += c;
    close(out[0]);
    const std::string lead = "listening on 127.0.0.1:";
    const bool listening = firstLine.rfind(lead, 0) == 0;
    // If the line was not as expected, port 1 stands in, so the calls simply fail and the run
    // still reaches the point where the child is stopped. The failure is reported after that.
    const std::string url =
        "http://127.0.0.1:" + (listening ? firstLine.substr(lead.size()) : std::string("1"));

    CaptureStdout console;
    const HttpResult first = HttpGet(url + "/parallel/building?ip_address=A1");
    const HttpResult second = HttpGet(url + "/parallel/building?ip_address=A1");
    const HttpResult third = HttpGet(url + "/parallel/building?ip_address=A1");
    console.Text();
    // The child is stopped and reaped before the assertions that follow, as a failing ASSERT would
    // return and leave it running. Waiting for its exit also means that the record file is
    // complete when it is read.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);

    ASSERT_TRUE(listening) << firstLine;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // ok speaks of the transfer and not of the HTTP status: the first answer is a 500, as checked
    // below, and still counts as ok.
    EXPECT_TRUE(first.ok);
    EXPECT_TRUE(second.ok);
    std::ifstream lines(record);
    std::vector<json> recorded;
    for (std::string line; std::getline(lines, line);) recorded.push_back(json::parse(line));
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0]["path"], "/parallel/building");
    EXPECT_EQ(recorded[0]["query"], json({{"ip_address", "A1"}}));
    EXPECT_EQ(recorded[0]["answer"]["content"], first.text);
    EXPECT_EQ(recorded[1]["answer"]["content"], second.text);
    // Equal times are allowed, because two quick requests can fall into the same millisecond.
    EXPECT_LE(recorded[0]["time_ms"].get<long>(), recorded[1]["time_ms"].get<long>());

    // The build it hands out names a checkout that exists, with a file for every test in the
    // folder the agent looks in (the checkout, its ui_tests_dir, the spec file).
    EXPECT_EQ(first.status, 500);
    // The sample scenario hands out its build at the third check, so the JSON below is read from
    // that answer.
    ASSERT_TRUE(third.ok);
    const json build = json::parse(third.text);
    EXPECT_EQ(build["build_id"], 7);
    EXPECT_EQ(build["agent_work_dir"], checkout);
    const json sample = FakeBuildServer::LoadScenarioFile(scenario);
    // With an empty list the loop below would pass without checking anything.
    ASSERT_FALSE(sample["tests"].empty());
    for (const json& test : sample["tests"]) {
        const std::string path = checkout + "/" + build["ui_tests_dir"].get<std::string>() + "/" +
                                 test["spec_file"].get<std::string>();
        EXPECT_FALSE(ReadFile(path).empty()) << path;
    }
}

TEST_F(FakeServer, ScenarioCheckoutIsMadeAtStartAndNamedInTheBuild) {
    TempDir dir;
    const std::string root = dir / "deep/shop";
    // The parent folder is made here; the server has to make shop and the folders below it.
    ASSERT_EQ(mkdir((dir / "deep").c_str(), 0777), 0);
    testsupport::WriteFile(dir / "deep/shop-other-file", "");  // a file where a folder would go
    json scenario = json::object();
    scenario["checkout"] = {{"path", root}, {"files", {{"a/b/one_spec.rb", "one"}, {"two.py", ""}}}};
    scenario["build"] = {{"build_id", 3},
                         {"agent_work_dir", "{{checkout}};/elsewhere"},
                         {"nested", {{"dir", "{{checkout}}/a"}}}};
    FakeBuildServer server(scenario);
    EXPECT_EQ(server.CheckoutPath(), root);
    // Creating the object must not touch the disk; the files appear with Start.
    EXPECT_FALSE(testsupport::ReadFile(root + "/a/b/one_spec.rb") == "one") << "made at start, not before";
    server.Start();
    EXPECT_EQ(ReadFile(root + "/a/b/one_spec.rb"), "one");
    struct stat info {};
    // two.py is meant to be empty, so its existence is checked instead of its content.
    EXPECT_EQ(stat((root + "/two.py").c_str(), &info), 0);
    CaptureStdout out;
    const HttpResult answer = HttpGet(server.Url() + "/parallel/building?ip_address=A1");
    out.Text();
    ASSERT_TRUE(answer.ok);
    const json build = json::parse(answer.text);
    // The placeholder is replaced inside a longer text, whose remainder stays, and in nested
    // objects too.
    EXPECT_EQ(build["agent_work_dir"], root + ";/elsewhere");
    EXPECT_EQ(build["nested"]["dir"], root + "/a");
    server.Stop();

    // Written afresh at every start; anything else in the folder stays.
    testsupport::WriteFile(root + "/a/b/one_spec.rb", "changed by a test run");
    testsupport::WriteFile(root + "/mine.txt", "mine");
    json once = json::object();
    once["checkout"] = {{"path", root}, {"files", {{"a/b/one_spec.rb", "one"}}}};
    FakeBuildServer again(once);
    again.Start();
    EXPECT_EQ(ReadFile(root + "/a/b/one_spec.rb"), "one");
    EXPECT_EQ(ReadFile(root + "/mine.txt"), "mine");
    again.Stop();

    // A checkout the server cannot make stops it from starting.
    json blockedScenario = json::object();
    // The path runs through a regular file, so the folder cannot be made. The scenario itself is
    // valid, which is why the constructor accepts it and only Start throws.
    blockedScenario["checkout"] = {{"path", dir / "deep/shop-other-file/x"}};
    FakeBuildServer blocked(blockedScenario);
    EXPECT_THROW(blocked.Start(), std::runtime_error);
}

