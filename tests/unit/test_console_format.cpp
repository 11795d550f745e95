// The headless console's line formats: text lines with date, time and level, JSON objects that
// parse with the documented fields, DEBUG only when asked, and secrets masked in both.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "core/log/Console.h"
#include "core/log/Redaction.h"

namespace {

// The masked values are shared by the whole process. Clearing them in the destructor also works
// when a failed ASSERT leaves the test early, so later tests do not find their text masked.
struct RedactedValues {
    explicit RedactedValues(std::vector<std::string> values) { SetRedactedValues(std::move(values)); }
    ~RedactedValues() { SetRedactedValues({}); }
};

}  // namespace

TEST(ConsoleFormat, TextAndJsonLines) {
    RedactedValues secrets({"hunter2-token-value"});
    // A fixed instant with 42 ms makes the fraction checkable: JSON must show .042, while text
    // lines stop at whole seconds. The other digits are matched by pattern because the local time
    // zone shifts them.
    const auto when = std::chrono::system_clock::from_time_t(1797400000) + std::chrono::milliseconds(42);
    ConsoleFields fields;
    fields.buildId = 71;
    fields.specId = 501;
    // Puts quotes and a secret in a field other than the message, so both escaping and masking are
    // shown to reach the fields.
    fields.specFile = "tests/test_\"quoted\"_hunter2-token-value.py";
    fields.outcome = "fail";
    fields.durationMs = 431;

    // The false argument is the verbose switch. The pattern below expects two spaces after WARN,
    // as levels are padded to five characters to line up with DEBUG and ERROR.
    const std::string text = FormatConsoleEvent(ConsoleFormat::Text, false, "WARN", "result",
                                                "result: FAIL with hunter2-token-value inside", fields, when);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d WARN  result: FAIL with \[REDACTED\] inside\n)")))
        << text;

    const std::string line = FormatConsoleEvent(ConsoleFormat::Json, false, "WARN", "result",
                                                "line one\nline two hunter2-token-value", fields, when);
    ASSERT_EQ(line.back(), '\n');
    // The newline inside the message must be escaped, so the first raw newline found is the one
    // that ends the line. A reader can then split the stream by lines and parse each alone.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one object per line";
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    // Parsing undoes the escaping, so the checks below compare the real values: the message has
    // its line break back and the file name its quotes.
    const nlohmann::json j = nlohmann::json::parse(line);
    EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.042[+-]\d\d:\d\d)")))
        << j["time"];
    EXPECT_EQ(j["level"], "WARN");
    EXPECT_EQ(j["event"], "result");
    EXPECT_EQ(j["message"], "line one\nline two [REDACTED]");
    EXPECT_EQ(j["build_id"], 71);
    EXPECT_EQ(j["spec_id"], 501);
    EXPECT_EQ(j["spec_file"], "tests/test_\"quoted\"_[REDACTED].py");
    EXPECT_EQ(j["outcome"], "fail");
    EXPECT_EQ(j["duration_ms"], 431);

    // Unknown fields are left out, not written as zero.
    const nlohmann::json bare = nlohmann::json::parse(
        FormatConsoleEvent(ConsoleFormat::Json, false, "INFO", "status", "status: Idle", {}, when));
    for (const char* key : {"build_id", "spec_id", "spec_file", "outcome", "duration_ms"})
        EXPECT_FALSE(bare.contains(key)) << key;

    // A message of several lines (a command's output) stays one line of text.
    EXPECT_TRUE(std::regex_match(FormatConsoleEvent(ConsoleFormat::Text, false, "INFO", "prebuild", "a\nb\r\nc", {}, when),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO  a\\nb\\nc\n)")));

    // DEBUG only with verbose, in both formats.
    for (ConsoleFormat format : {ConsoleFormat::Text, ConsoleFormat::Json}) {
        // An empty string is the signal that there is nothing to print. With verbose on, the same
        // event must give a line.
        EXPECT_EQ(FormatConsoleEvent(format, false, "DEBUG", "output", "trace", {}, when), "");
        EXPECT_NE(FormatConsoleEvent(format, true, "DEBUG", "output", "trace", {}, when), "");
    }
}

// Lines written without a level get one from their tag or wording, and a recognised tag is cut
// from the message.
TEST(ConsoleFormat, FreeFormLinesGetALevel) {
    struct Row {
        const char* line;
        const char* level;
        const char* message;
    };
    // The wording can outrank the tag: "[INFO] Checking locale dir" becomes DEBUG, while "[INFO]
    // Load config from x" stays INFO. Uneven tags such as "[DEBUG}", "[ IDLE]" and "[ WARN]:" are
    // accepted too. The curl line has no tag to cut, so its text is kept whole, bars included. The
    // last row guards against too broad a match: starting with "in " is not enough to make a line
    // a command trace.
    const Row rows[] = {
        {"[DEBUG] post server response: OK", "DEBUG", "post server response: OK"},
        {"[DEBUG} image file: a.png", "DEBUG", "image file: a.png"},
        {"[BUILD] (ready) {Check Interval} << 2000", "DEBUG", "(ready) {Check Interval} << 2000"},
        {"[ IDLE] Checking Interval: 5000", "DEBUG", "Checking Interval: 5000"},
        {"|INFO|Build #71 is completed", "DEBUG", "Build #71 is completed"},
        {"Delete file: /tmp/r.xml", "DEBUG", "Delete file: /tmp/r.xml"},
        {"[WARN] Error on parsing new build data", "WARN", "Error on parsing new build data"},
        {"[ WARN]: Build answer not usable", "WARN", "Build answer not usable"},
        {"curl failed |http://x|Couldn't connect to server", "WARN", "curl failed |http://x|Couldn't connect to server"},
        {"ERROR: post result error", "ERROR", "post result error"},
        {"This agent does not support blog, ignore!", "INFO", "This agent does not support blog, ignore!"},
        // Start-up details: only with --verbose, whatever tag they were written with.
        {"[INFO] Checking locale dir: /opt/share/tandrel-agent/locale", "DEBUG",
         "Checking locale dir: /opt/share/tandrel-agent/locale"},
        {"[INFO] Process Id => 4242 => file: /home/u/.tandrel/agent.pid", "DEBUG",
         "Process Id => 4242 => file: /home/u/.tandrel/agent.pid"},
        {"Log file: /opt/share/tandrel-agent/../logs/tandrel-agent.log", "DEBUG",
         "Log file: /opt/share/tandrel-agent/../logs/tandrel-agent.log"},
        {"[INFO] Load config from x", "INFO", "Load config from x"},
        // Traces whose event has a line of its own: the pre-build command's outcome on the Log page,
        // the launch failure in the test's result.
        {"in /w/checkout running command => git pull", "DEBUG", "in /w/checkout running command => git pull"},
        {"!! Process launch error: 0", "DEBUG", "!! Process launch error: 0"},
        {"in the end", "INFO", "in the end"},
    };
    for (const Row& row : rows) {
        const auto [level, message] = ClassifyConsoleLine(row.line);
        // Level and message are checked separately, so a failure tells a wrong level from a badly
        // cut message.
        EXPECT_EQ(level, row.level) << row.line;
        EXPECT_EQ(message, row.message) << row.line;
    }
}
