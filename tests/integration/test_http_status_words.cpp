// An error page from the build server is named by its HTTP status wherever the agent reports it,
// while the agent reacts to it exactly as to any other answer it cannot use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CycleFixture.h"
#include "FakeBuildServer.h"
#include "core/server/HttpStatus.h"
#include "core/server/NetworkUtils.h"
#include "core/server/TandrelIntegration.h"
#include "support/LogRecorder.h"
#include "support/TestSupport.h"

using nlohmann::json;
using testsupport::CaptureStdout;
using testsupport::RunLoopUntil;
using testsupport::TempDir;

namespace {

// Fills only the address, the name, the browser and the TLS part; the other settings keep their
// defaults. Leaving tls out passes empty TLS settings, which is how the build check is made to use
// the agent's own client.
AgentSettings SettingsFor(const std::string& url, const TlsSettings& tls = TlsSettings()) {
    AgentSettings settings;
    settings.url = url;
    settings.name = "A1";
    settings.browser = "chrome";
    settings.tls = tls;
    return settings;
}

// Every line of the captured console output that begins with the prefix.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack a newline. The end is then the text's size, start becomes size +
        // 1 and the loop stops after this line has been looked at.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        // rfind with position 0 can match only at the very start, so this is a "begins with"
        // check: a prefix in the middle of a line does not count.
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The log's counterpart of LinesStartingWith: it keeps the order of the entries, so a caller can
// compare the result with an exact list while other messages are let through.
std::vector<std::string> MessagesStartingWith(const LogRecorder& log, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& message : log.Messages())
        if (message.rfind(prefix, 0) == 0) found.push_back(message);
    return found;
}

TEST(HttpStatusWords, CodesWithAndWithoutAStandardPhrase) {
    EXPECT_EQ(ServerAnsweredText(500), "the server answered 500 Internal Server Error");
    EXPECT_EQ(HttpStatusWords(502), "502 Bad Gateway");
    EXPECT_EQ(HttpStatusWords(404), "404 Not Found");
    EXPECT_EQ(HttpStatusWords(302), "302 Found");
    EXPECT_EQ(HttpStatusWords(599), "599") << "an unknown code is given alone";
    EXPECT_EQ(HttpStatusWords(299), "299");
    // Status 0 passes as success along with the 2xx range. 199 and 300 are the nearest codes
    // outside that range, so a limit that is off by one shows up here.
    for (long ok : {0L, 200L, 204L, 299L}) EXPECT_TRUE(IsSuccessStatus(ok)) << ok;
    for (long bad : {199L, 300L, 404L, 500L}) EXPECT_FALSE(IsSuccessStatus(bad)) << bad;
}

// The build check over both clients: the agent's own for plain http://, libcurl as soon as TLS
// files are configured (a readable CA file, unused over http://).
TEST(HttpStatusWords, BuildCheckNamesTheStatusOfAnErrorPageOverBothClients) {
    struct Row {
        const char* name;
        json script;                // the answer, without its count
        long wantStatus;
        BuildCheckAnswer wantAnswer;
        json wantData;              // what the check returns, as described
        std::string wantError;      // the words shown and logged
        std::string wantLine;       // the one activity-log and console line; empty: none
    };
    const json page = "<html><body><h1>Oops</h1></body></html>";
    // Two kinds of answer are told apart. A body that is no JSON object gives the data
    // "Unrecognizable format", while the error and the one log line carry the status words. A JSON
    // object with an "error" keeps its own text in data and error and adds no line. The 503 row
    // also carries Retry-After, which the build check's line leaves out.
    const std::vector<Row> rows = {
        {"500 page", {{"status", 500}, {"body", page}}, 500, BuildCheckAnswer::Unusable,
         {{"error", "Unrecognizable format"}}, "the server answered 500 Internal Server Error",
         "[WARN] Build check: the server answered 500 Internal Server Error"},
        {"502 from a proxy", {{"status", 502}, {"body", "Bad Gateway"}}, 502, BuildCheckAnswer::Unusable,
         {{"error", "Unrecognizable format"}}, "the server answered 502 Bad Gateway",
         "[WARN] Build check: the server answered 502 Bad Gateway"},
        {"404 for a wrong path", {{"status", 404}, {"body", "Not Found"}}, 404, BuildCheckAnswer::Unusable,
         {{"error", "Unrecognizable format"}}, "the server answered 404 Not Found",
         "[WARN] Build check: the server answered 404 Not Found"},
        {"503 asking to come back later",
         {{"status", 503}, {"body", ""}, {"headers", {{"Retry-After", "120"}}}}, 503, BuildCheckAnswer::Unusable,
         {{"error", "Unrecognizable format"}}, "the server answered 503 Service Unavailable",
         "[WARN] Build check: the server answered 503 Service Unavailable"},
        {"a code without a phrase", {{"status", 599}, {"body", "?"}}, 599, BuildCheckAnswer::Unusable,
         {{"error", "Unrecognizable format"}}, "the server answered 599",
         "[WARN] Build check: the server answered 599"},
        {"an array under 500", {{"status", 500}, {"body", json::array({1})}}, 500, BuildCheckAnswer::Unusable,
         {{"error", "Unrecognizable format"}}, "the server answered 500 Internal Server Error",
         "[WARN] Build check: the server answered 500 Internal Server Error"},
        // A JSON answer means what it says whatever its status: no build now, not a failure.
        {"Idle under 503", {{"status", 503}, {"body", {{"error", "Idle"}}}}, 503, BuildCheckAnswer::NoBuild,
         {{"error", "Idle"}}, "Idle", ""},
        {"the server's own error under 500", {{"status", 500}, {"body", {{"error", "database down"}}}}, 500,
         BuildCheckAnswer::Unusable, {{"error", "database down"}}, "database down", ""},
    };
    TempDir dir;
    testsupport::WriteFile(dir / "ca.pem", "not used over http://\n");
    TlsSettings curlOnly;
    curlOnly.ca_file = dir / "ca.pem";
    for (const TlsSettings& tls : {TlsSettings(), curlOnly}) {
        SCOPED_TRACE(tls.Empty() ? "the agent's own client" : "libcurl");
        std::vector<json> answers;
        // The answers are queued in row order and each row below makes one check, so row and
        // answer stay in step. A check that sent a second request would shift the rows after it.
        for (const Row& row : rows) answers.push_back(row.script);
        FakeBuildServer server(json{{"scripts", {{"building", FakeBuildServer::OneAnswerEach(answers)}}}});
        server.Start();
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // The log and console recorders are made anew for each row, so a line left by one row
            // cannot satisfy or spoil the next.
            LogRecorder log;
            CaptureStdout out;
            const BuildCheckResult result = CheckNewBuild(SettingsFor(server.Url(), tls));
            const std::string console = out.Text();
            // ok is false in the Idle row as well. It is the answer value, NoBuild or Unusable,
            // that separates a server without work from one whose reply is of no use.
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.status, row.wantStatus);
            EXPECT_EQ(result.answer, row.wantAnswer);
            EXPECT_EQ(result.data, row.wantData);
            EXPECT_EQ(result.error, row.wantError);
            const std::vector<std::string> none;
            const std::vector<std::string> want = row.wantLine.empty() ? none : std::vector<std::string>{row.wantLine};
            // The whole log must equal the wanted list, so a row without a wanted line also proves
            // that nothing else was logged. On the console only the lines marked [WARN] are
            // compared.
            EXPECT_EQ(log.Messages(), want);
            EXPECT_EQ(LinesStartingWith(console, "[WARN]"), want) << console;
            EXPECT_EQ(console.find("parsing"), std::string::npos) << "no JSON complaint: " << console;
        }
    }
}

// The same answers reach the user through the build cycle: status text, Log page, the health
// record behind the status page, and the back-off of any unusable answer.
TEST_F(CycleFixture, AnErrorPageOnTheBuildCheckIsNamedWhereTheUserLooks) {
    struct Row {
        int status;
        std::string words;
    };
    const std::vector<Row> rows = {
        {500, "the server answered 500 Internal Server Error"},
        {502, "the server answered 502 Bad Gateway"},
        {404, "the server answered 404 Not Found"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        // A new view drops the colours, log lines and online reports of the previous row;
        // otherwise the count of exactly one warning and the last colour could come from an
        // earlier status.
        view = RecordingView();
        // The count range starts at 1 and has no upper end, so poll after poll gets the same error
        // page. At least two failures in a row are needed to see how the pause develops.
        StartServer({{"scripts", {{"building", {{{"count", {1, nullptr}}, {"status", row.status}, {"body", "page"}}}}}}});
        StartCycle(Settings(server->Url()));
        const std::string prefix = row.words + ", check again in ";
        std::vector<int> seconds;
        ASSERT_TRUE(RunLoopUntil(
            [&] {
                // The list is filled inside the condition and kept outside it, so the pauses that
                // ended the wait are the ones checked afterwards. The assertion is fatal because
                // seconds[0] and seconds[1] are read next.
                seconds = AnnouncedPauses(prefix);
                return seconds.size() >= 2;
            },
            10000));
        // As for any unusable answer: the pause grows from the 10 s base (±10 % jitter), the
        // server label turns dark red, and the server does not count as online.
        EXPECT_GE(seconds[0], 9);
        // A jitter of 10 % around 10 s gives 9 to 11 s, so the upper limit of 12 leaves one second
        // spare. The range for the second pause lies one second higher, 10 to 13.
        EXPECT_LE(seconds[0], 12);
        EXPECT_GE(seconds[1], 10);
        EXPECT_LE(seconds[1], 13);
        ASSERT_FALSE(view.labelColours.empty());
        EXPECT_EQ(view.labelColours.back(), ServerLabelColour::DarkRed);
        // No report at all passes too; what is ruled out is a report that says online.
        for (bool online : view.onlineReports) EXPECT_FALSE(online);
        EXPECT_EQ(view.CountLog("WARN", "Build check failed: " + row.words), 1u) << "once, not per poll";
        EXPECT_EQ(cycle->Health().LastError(), row.words);
        EXPECT_TRUE(log.Has("[WARN] Build check: " + row.words));
        EXPECT_FALSE(log.Contains("Error on parsing new build data"));
        // The cycle goes first, while its server still answers. In the other order a poll could
        // meet a stopped server and fail as a transfer instead of with the status under test.
        cycle.reset();
        server->Stop();
    }
}

// The server picks the answer by request number, so the entries of want must stay in script order.
// The body is split at "|" whatever the status: "Invalid|nil" under 500 gives the two pieces
// "Invalid" and "nil", and "Not Found" without a bar stays one piece.
TEST(HttpStatusWords, NextTestRequestNamesAnErrorStatusAndStillReadsTheBody) {
    FakeBuildServer server(json{{"scripts",
                                 {{"next_test",
                                   {{{"count", 1}, {"status", 404}, {"body", "Not Found"}},
                                    {{"count", 2}, {"status", 500}, {"body", "Invalid|nil"}}}}}}});
    server.Start();
    const struct {
        std::vector<std::string> pieces;
        std::string line;
    } want[] = {
        {{"Not Found"}, "[WARN] Next test request: the server answered 404 Not Found"},
        {{"Invalid", "nil"}, "[WARN] Next test request: the server answered 500 Internal Server Error"},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.line);
        LogRecorder log;
        CaptureStdout out;
        // The callback is the only way this flag gets set, so a value of false shows that an HTTP
        // error status does not take the path for failed transfers.
        bool failed = false;
        const std::vector<std::string> pieces =
            GetNextTest(server.Url(), "A1", 7, [&](const std::string&) { failed = true; });
        const std::string console = out.Text();
        EXPECT_FALSE(failed) << "an answer came: not a transport failure";
        EXPECT_EQ(pieces, w.pieces) << "the body is read as described";
        EXPECT_EQ(log.Messages(), std::vector<std::string>{w.line});
        EXPECT_EQ(LinesStartingWith(console, "[WARN]"), std::vector<std::string>{w.line});
    }
}

// Four posts go out one after another and the request count selects 500, 503, 404 and then 200.
// Only the 503 carries Retry-After, and only its line ends with the wait: "120" becomes "asking to
// try again in 120 s". The last post shows that a success adds no warning.
TEST(HttpStatusWords, ResultPostNamesAnErrorStatusAndTheWaitItAsksFor) {
    FakeBuildServer server(json{{"build", {{"build_id", 7}}},
                                {"scripts",
                                 {{"report",
                                   {{{"count", 1}, {"status", 500}, {"body", "Internal Server Error"}},
                                    {{"count", 2}, {"status", 503}, {"body", ""}, {"headers", {{"Retry-After", "120"}}}},
                                    {{"count", 3}, {"status", 404}, {"body", ""}},
                                    {{"count", 4}, {"body", "OK"}}}}}}});
    server.Start();
    const std::string url = server.Url() + "/parallel/builds/7/report_test_result";
    const std::vector<FormField> fields = {{"spec_id", "1"}, {"spec_file", "spec/a_spec.rb"}};
    const struct {
        long status;
        std::string line;  // empty: none
    } want[] = {
        {500, "[WARN] Result post: the server answered 500 Internal Server Error"},
        {503, "[WARN] Result post: the server answered 503 Service Unavailable, asking to try again in 120 s"},
        {404, "[WARN] Result post: the server answered 404 Not Found"},
        {200, ""},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.status);
        LogRecorder log;
        CaptureStdout out;
        const PostAnswer answer = PostMultipartFormAnswer(url, fields, nullptr, 10000, nullptr);
        const std::string console = out.Text();
        // transferred tells that an answer arrived, whatever its status; it must be true for the
        // 500 as well as the 200. Without it the status checked next would mean nothing.
        ASSERT_TRUE(answer.transferred) << answer.error;
        EXPECT_EQ(answer.status, w.status);
        const std::vector<std::string> lines = w.line.empty() ? std::vector<std::string>{}
                                                              : std::vector<std::string>{w.line};
        // Unlike the request for the next test, only the [WARN] entries are compared here, so
        // other messages made by the post do not matter.
        EXPECT_EQ(MessagesStartingWith(log, "[WARN]"), lines);
        EXPECT_EQ(LinesStartingWith(console, "[WARN]"), lines);
    }
}

}  // namespace
