// The status page's feed and its rules of access, without a server: what a watcher is shown of
// a test's output, that the agent's side never grows or waits with a slow watcher, and who may
// look.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/config/AgentConfig.h"
#include "core/config/RedactedSettings.h"
#include "core/log/Redaction.h"
#include "core/status/FeedSubscriber.h"
#include "core/status/StatusAccess.h"
#include "core/status/StatusFeed.h"
#include "support/TestSupport.h"

using nlohmann::json;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// The events a watcher has been sent, by name and data.
std::vector<std::pair<std::string, json>> Events(FeedSubscriber& watcher) {
    std::vector<std::pair<std::string, json>> out;
    for (const std::string& frame : watcher.Take(0)) {
        // A frame reads "event: NAME", a newline, then "data: JSON". Skipping 7 characters passes
        // "event: ", so for a snapshot frame the newline sits at 15 and the name is the 8
        // characters between. The JSON starts 6 characters after "data: " is found; a payload that
        // does not parse throws and fails the test.
        const size_t nl = frame.find('\n');
        const std::string name = frame.substr(7, nl - 7);
        const size_t data = frame.find("data: ");
        out.emplace_back(name, json::parse(frame.substr(data + 6)));
    }
    return out;
}

}  // namespace

TEST(StatusFeed, OutputLinesAreShownHarmlesslyBoundedAndRedacted) {
    // The values to redact are shared by the whole process, so the test clears them again at its
    // end; left in place they would alter the text seen by later tests.
    SetRedactedValues({"s3cr3t-value"});
    struct Row {
        const char* name;
        // A std::string and not a char pointer, since one row holds a NUL byte and is built with
        // an explicit length of 5.
        std::string line;
        std::string shown;
    };
    // Control bytes are expected as their visible Unicode pictures: ESC, 0x1b, becomes U+241B,
    // whose last UTF-8 byte is 0x80 + 0x1b = 0x9b. Some literals are split before a "b" because a
    // hex escape swallows all hex digits that follow, so "\x07b" would be one character.
    const std::vector<Row> rows = {
        {"plain", "3 examples, 0 failures", "3 examples, 0 failures"},
        {"colour escape", "\x1b[31mred\x1b[0m", "\xE2\x90\x9B[31mred\xE2\x90\x9B[0m"},
        {"carriage return at the end goes", "progress\r", "progress"},
        {"bell and NUL", std::string("a\x07" "b\0c", 5), "a\xE2\x90\x87" "b\xE2\x90\x80" "c"},
        {"tab stays", "a\tb", "a\tb"},
        {"delete", "x\x7Fy", "x\xE2\x90\xA1y"},
        {"secret", "token=s3cr3t-value ok", "token=[REDACTED] ok"},
        {"html stays text", "<script>alert(1)</script>", "<script>alert(1)</script>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(StatusFeed::ShowableLine(row.line), row.shown);
    }
    // A long line is cut, and never inside a UTF-8 sequence.
    std::string cjk;
    // 6000 bytes in all, which has to stay above kMaxLineBytes or nothing is cut and the checks
    // below fail.
    for (int i = 0; i < 2000; ++i) cjk += "\xE6\x97\xA5";  // 日, 3 bytes
    const std::string cut = StatusFeed::ShowableLine(cjk);
    // The 4 extra bytes are the mark of a cut line: a space and the three-byte ellipsis.
    EXPECT_LE(cut.size(), StatusFeed::kMaxLineBytes + 4);
    EXPECT_EQ(cut.substr(cut.size() - 4), " \xE2\x80\xA6");
    // Without the mark, what is left must be whole 3-byte characters, so its length divides by 3.
    EXPECT_EQ((cut.size() - 4) % 3, 0u) << "cut inside a character";
    // dump() throws on invalid UTF-8, so half a character here would break the JSON sent to the
    // page.
    EXPECT_NO_THROW(json(cut).dump());
    SetRedactedValues({});
}

TEST(StatusFeed, KeepsTheLastLinesOfTheRunningTestAndTheLastResults) {
    StatusFeed feed;
    feed.TestStarted(7, "spec/a_spec.rb", "", std::chrono::system_clock::now(), 60);
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i) + "\n";
    feed.OutputLines(text);
    feed.OutputLines("one more\n");
    const auto tail = feed.OutputTail();
    ASSERT_EQ(tail.size(), StatusFeed::kOutputLines);
    EXPECT_EQ(tail.front(), "line 801");
    EXPECT_EQ(tail.back(), "one more");

    // Megabytes in one call: only a bounded window of it is looked at, the tail is still right.
    std::string big(20 * 1024 * 1024, 'x');
    big += "\nlast line\n";
    feed.OutputLines(big);
    EXPECT_EQ(feed.OutputTail().back(), "last line");
    EXPECT_LE(feed.OutputTail().size(), StatusFeed::kOutputLines);

    const json status = feed.Status(MetricsSnapshot());
    EXPECT_EQ(status["current_test"]["spec_id"], 7);
    // The test was started with an empty framework, so this one is worked out from the spec's
    // path.
    EXPECT_EQ(status["current_test"]["framework"], "rspec");
    EXPECT_EQ(status["current_test"]["time_limit_s"], 60);

    // The result of the running test also ends it, which is why current_test is null afterwards.
    feed.TestResult(7, "spec/a_spec.rb", "fail");
    // With the result above this makes 61, more than the list keeps, so the oldest fall out and
    // 159, the last one added, comes first.
    for (int i = 100; i < 160; ++i) feed.TestResult(i, "s" + std::to_string(i), "pass");
    const json after = feed.Status(MetricsSnapshot());
    EXPECT_TRUE(after["current_test"].is_null());
    ASSERT_EQ(after["recent_results"].size(), StatusFeed::kResults);
    EXPECT_EQ(after["recent_results"][0]["spec_id"], 159) << "newest first";
    // A new test starts with an empty output.
    feed.TestStarted(8, "b.py", "pytest", std::chrono::system_clock::now(), 0);
    EXPECT_TRUE(feed.OutputTail().empty());

    // At the end, the part of the whole output the live lines did not bring: from where they
    // stopped, but never more than a window before the end.
    feed.OutputLines("a\nbb\n");
    // The argument is the size of the whole output. At 5 the live lines brought everything, so the
    // rest is empty; at 12 it starts at byte 5. At three windows, starting at 5 would leave more
    // than one window, so it starts at two.
    EXPECT_EQ(feed.OutputRestFrom(5), 5u);
    EXPECT_EQ(feed.OutputRestFrom(12), 5u);
    EXPECT_EQ(feed.OutputRestFrom(StatusFeed::kOutputWindow * 3), StatusFeed::kOutputWindow * 2);
    feed.OutputLines("ccc\nlast\n");
    EXPECT_EQ(feed.OutputTail(), (std::vector<std::string>{"a", "bb", "ccc", "last"}));
}

// Spec 5 runs twice, so that rows with the same id must be told apart. Newest first, the rows are
// the second run of 5, then 6, then the first run of 5.
TEST(StatusFeed, ResultRowsGetTheirDurationAndDeliveryOnce) {
    StatusFeed feed;
    auto watcher = feed.Subscribe(MetricsSnapshot());
    ASSERT_TRUE(watcher);
    feed.TestStarted(5, "t.py", "pytest", std::chrono::system_clock::now(), 30);
    feed.TestResult(5, "t.py", "time_limit");
    feed.TestResult(6, "u.py", "pass");  // never started here: no duration
    feed.TestStarted(5, "t.py", "pytest", std::chrono::system_clock::now(), 30);
    feed.TestResult(5, "t.py", "pass");
    // The word goes to the newest row of spec 5. The first run's row stays "pending", even when a
    // second word arrives and the newest row is already settled.
    feed.Delivery(5, "kept");
    feed.Delivery(5, "delivered");  // a later word about the same spec changes nothing more
    feed.Delivery(99, "delivered");  // no row: nothing

    const json rows = feed.Status(MetricsSnapshot())["recent_results"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["delivery"], "kept");
    EXPECT_EQ(rows[0]["outcome"], "pass");
    EXPECT_TRUE(rows[0]["duration_ms"].is_number());
    EXPECT_TRUE(rows[1]["duration_ms"].is_null());
    EXPECT_EQ(rows[2]["delivery"], "pending");
    EXPECT_EQ(rows[2]["outcome"], "time_limit");

    std::vector<std::string> names;
    for (const auto& [name, data] : Events(*watcher)) names.push_back(name);
    // Three calls to Delivery give one event: the repeated word and the one for an unknown spec
    // are not sent to watchers.
    const std::vector<std::string> expected = {"snapshot", "test_started", "result", "result",
                                               "test_started", "result", "delivery"};
    EXPECT_EQ(names, expected);
    feed.Unsubscribe(watcher);
}

TEST(StatusFeed, ASlowWatcherMissesFramesIsToldSoAndNeverHoldsTheAgent) {
    StatusFeed feed;
    FeedSubscriber::Limits limits;
    // Small enough that 5000 output frames overrun it many times while nobody takes them.
    limits.maxFrames = 10;
    limits.maxBytes = 64 * 1024;
    auto slow = feed.Subscribe(MetricsSnapshot(), limits);
    ASSERT_TRUE(slow);
    feed.TestStarted(1, "a.js", "mocha", std::chrono::system_clock::now(), 0);
    const std::string chunk(100, 'x');
    for (int i = 0; i < 5000; ++i) feed.OutputLines(chunk + "\n");
    EXPECT_LE(slow->QueuedBytes(), limits.maxBytes);
    EXPECT_GT(slow->Missed(), 4000u);
    const auto frames = slow->Take(0);
    ASSERT_FALSE(frames.empty());
    // The notice comes before the frames that survived, so the page learns of the gap before it
    // shows what follows.
    EXPECT_EQ(frames.front().rfind("event: missed\n", 0), 0u) << frames.front();
    EXPECT_NE(frames.front().find(std::to_string(slow->Missed())), std::string::npos);
    // Results are not dropped: beyond twice the bounds the watcher is closed instead, and its
    // page starts again from a snapshot.
    for (int i = 0; i < 2 * 10; ++i) feed.TestResult(i, "r", "pass");
    EXPECT_FALSE(slow->Closed());
    EXPECT_EQ(slow->Take(0).size(), 20u);
    for (int i = 0; i < 2 * 10 + 1; ++i) feed.TestResult(i, "r", "pass");
    EXPECT_TRUE(slow->Closed());
    feed.Unsubscribe(slow);
    EXPECT_EQ(feed.Watchers(), 0u);
}

TEST(StatusFeed, AtMostEightWatchersAndAFreedSlotIsTakenAgain) {
    StatusFeed feed;
    std::vector<std::shared_ptr<FeedSubscriber>> watchers;
    for (size_t i = 0; i < StatusFeed::kMaxWatchers; ++i) {
        watchers.push_back(feed.Subscribe(MetricsSnapshot()));
        ASSERT_TRUE(watchers.back());
    }
    // A full feed answers with a null pointer, which callers must check before using the watcher.
    EXPECT_FALSE(feed.Subscribe(MetricsSnapshot()));
    feed.Unsubscribe(watchers[3]);
    // The test still holds the pointer, so the object lives on after it is unsubscribed; being
    // closed is how its reader can tell that it is over.
    EXPECT_TRUE(watchers[3]->Closed());
    EXPECT_TRUE(feed.Subscribe(MetricsSnapshot()));
}

TEST(StatusFeed, TheSnapshotAWatcherStartsFromHoldsWhatCameBefore) {
    StatusFeed feed;
    feed.SetAgent("lab-07", "9.9.9");
    feed.SetState("executing", 42);
    // The user and password in the address must not reach the page; the snapshot shows them as
    // "***".
    feed.SetServer("http://user:pw@ci.example:8080");
    feed.ServerAnswer(false, "Couldn't connect to server");
    feed.TestStarted(3, "features/x.feature", "", std::chrono::system_clock::now(), 0);
    feed.OutputLines("first\nsecond\n");
    auto watcher = feed.Subscribe(MetricsSnapshot());
    const auto events = Events(*watcher);
    // All of the above happened before the subscription, so it arrives inside one snapshot and is
    // not replayed as separate events.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "snapshot");
    const json& status = events[0].second["status"];
    EXPECT_EQ(status["agent_name"], "lab-07");
    EXPECT_EQ(status["state"], "executing");
    EXPECT_EQ(status["build_id"], 42);
    EXPECT_EQ(status["server_url"], "http://***@ci.example:8080");
    EXPECT_EQ(status["server_ok"], false);
    EXPECT_EQ(status["server_error"], "Couldn't connect to server");
    EXPECT_EQ(status["current_test"]["framework"], "cucumber");
    EXPECT_EQ(events[0].second["output"], json({"first", "second"}));
    for (const char* key : {"version", "counters", "recent_results", "uptime_s", "started_at"})
        EXPECT_TRUE(status.contains(key)) << key;
    feed.Unsubscribe(watcher);
}

TEST(StatusAccess, WhoMayLookAtWhichPath) {
    const std::string token = "lab-token-123";
    // The cookie carries a value derived from the token; a row below shows that the bare token in
    // the cookie is refused.
    const std::string cookie = std::string(StatusAccess::kCookieName) + "=" + StatusAccess::CookieValueFor(token);
    struct Row {
        bool loopback;
        std::string configured;
        std::string authorization, cookie, query;
        std::string path;
        int status;
        bool setsCookie;
        bool redirects;
    };
    // Loopback is let in even when a token is set. Others get 403 while none is configured,
    // whatever they send, and 401 when one is but theirs is absent or wrong. /healthz answers
    // without a token in either case. A token in the query is traded for a cookie, and on "/" also
    // for a redirect.
    const std::vector<Row> rows = {
        {true, "", "", "", "", "/", 200, false, false},
        {true, "", "", "", "", "/api/status", 200, false, false},
        {true, token, "", "", "", "/screen.png", 200, false, false},
        {false, "", "", "", "", "/", 403, false, false},
        {false, "", "Bearer anything", "", "", "/api/status", 403, false, false},
        {false, "", "", "", "", "/api/events", 403, false, false},
        {false, "", "", "", "", "/healthz", 200, false, false},
        {false, "", "", "", "", "/metrics", 200, false, false},
        {false, token, "", "", "", "/", 401, false, false},
        {false, token, "", "", "", "/screen.png", 401, false, false},
        {false, token, "", "", "", "/healthz", 200, false, false},
        {false, token, "Bearer " + token, "", "", "/api/status", 200, false, false},
        {false, token, "Bearer  " + token + " ", "", "", "/screen.png", 200, false, false},
        {false, token, "Bearer wrong", "", "", "/api/status", 401, false, false},
        {false, token, "Bearer " + token + "x", "", "", "/", 401, false, false},
        {false, token, "Basic " + token, "", "", "/", 401, false, false},
        {false, token, "", "", token, "/", 200, true, true},
        {false, token, "", "", token, "/api/status", 200, true, false},
        {false, token, "", "", "nope", "/", 401, false, false},
        {false, token, "", cookie, "", "/api/events", 200, false, false},
        {false, token, "", "other=1; " + cookie + "; more=2", "", "/", 200, false, false},
        {false, token, "", std::string(StatusAccess::kCookieName) + "=" + token, "", "/", 401, false, false},
        {false, token, "", std::string(StatusAccess::kCookieName) + "=" + StatusAccess::CookieValueFor("other"), "",
         "/", 401, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE((row.loopback ? "loopback " : "remote ") + row.path + " auth='" + row.authorization +
                     "' cookie='" + row.cookie + "' query='" + row.query + "' token='" + row.configured + "'");
        // The request's fields are given by position, path first, which differs from their order
        // in Row; a swap would still compile, as all are strings.
        const StatusAccess::Decision d =
            StatusAccess::Decide(row.loopback, row.configured, {row.path, row.authorization, row.cookie, row.query});
        EXPECT_EQ(d.status, row.status);
        EXPECT_EQ(!d.setCookie.empty(), row.setsCookie);
        EXPECT_EQ(d.redirectHome, row.redirects);
        if (row.setsCookie) {
            EXPECT_NE(d.setCookie.find("HttpOnly"), std::string::npos);
            EXPECT_NE(d.setCookie.find("SameSite=Strict"), std::string::npos);
            EXPECT_EQ(d.setCookie.find(token), std::string::npos) << "the cookie must not carry the token itself";
        }
        // A 403 means no token is configured, so the message has to name the setting that opens
        // the page.
        if (d.status == 403) {
            EXPECT_NE(d.message.find("status_token"), std::string::npos);
        }
        // The refusal must not give the token away. Rows without one are left out because
        // searching for an empty string always succeeds.
        if (d.status != 200 && !row.configured.empty()) {
            EXPECT_EQ(d.message.find(row.configured), std::string::npos);
        }
    }
    for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) EXPECT_TRUE(StatusAccess::IsLoopbackHost(host)) << host;
    for (const char* host : {"0.0.0.0", "::", "10.0.0.5", "128.0.0.1", "1270.0.0.1"}) EXPECT_FALSE(StatusAccess::IsLoopbackHost(host)) << host;
    EXPECT_FALSE(StatusAccess::TokensEqual("", "")) << "no token configured matches nothing";
}

TEST(StatusToken, ReadSavedAndRedactedButWrittenOnlyWhenSet) {
    TempDir dir;
    // Declared after the directory, so it is destroyed first, while the directory still exists.
    ScopedEnv env("TANDREL_AGENT_CONFIG_DIR", dir.path().c_str());
    const std::string path = dir / "agent-config.xml";
    auto write = [&](const std::string& agent) {
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before Load reads it.
        std::ofstream(path) << "<?xml version=\"1.0\"?>\n<config>\n<master><url>http://ci.example:8080</url></master>\n"
                               "<agent><name>a1</name>" << agent << "</agent>\n</config>\n";
    };
    auto read = [&] {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    write("");
    {
        AgentConfig config;
        ASSERT_TRUE(config.Load());
        EXPECT_EQ(config.status_token, "");
        config.Save();
        EXPECT_EQ(read().find("status_token"), std::string::npos) << "a file without it stays without it";
    }
    // Spaces and the line break around the token are trimmed on loading; otherwise a token from a
    // hand-edited file would not match what a watcher sends.
    write("<status_token>  tok-en_42 \n</status_token>");
    AgentConfig config;
    ASSERT_TRUE(config.Load());
    EXPECT_EQ(config.status_token, "tok-en_42");
    // Changing another setting shows that Save really rewrote the file, and that the token came
    // through the rewrite.
    config.name = "a2";
    config.Save();
    AgentConfig again;
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(again.status_token, "tok-en_42");
    EXPECT_EQ(again.name, "a2");

    // Short as it may be, the token never reaches a log line.
    again.status_token = "abc";
    SetRedactedValuesFrom(again);
    EXPECT_EQ(Redact("opened /?token=abc"), "opened /?token=[REDACTED]");
    SetRedactedValues({});
}

TEST(StatusFeed, OffItKeepsNothing) {
    StatusFeed feed;
    // The other tests never call this, so a feed made directly starts enabled; here it is turned
    // off before anything is reported.
    feed.SetEnabled(false);
    feed.TestStarted(1, "a.py", "", std::chrono::system_clock::now(), 0);
    feed.OutputLines("x\n");
    feed.TestResult(1, "a.py", "pass");
    const json status = feed.Status(MetricsSnapshot());
    EXPECT_TRUE(status["current_test"].is_null());
    EXPECT_TRUE(status["recent_results"].empty());
    EXPECT_TRUE(feed.OutputTail().empty());
    // Global() is shared by the process, so a test that enables it must turn it off again or this
    // check depends on the order of tests.
    EXPECT_FALSE(StatusFeed::Global().Enabled()) << "the process's feed is off until a page is served";
}
