// The headless agent's view: one time-stamped line per change, nothing for a repeat.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/headless/ConsoleView.h"
#include "support/TestSupport.h"

namespace {

// Drives a ConsoleView the way the agent's cycle would and checks what reaches standard output.
// Each test starts a capture, makes the calls whose output counts, then reads the captured text
// back. The raw-format tests strip the time stamps and compare the whole list of lines, so an
// extra, missing or reordered line fails. The JSON test parses each line instead, and because the
// console format is set outside the view, it has to put the raw format back before it ends.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines without their "YYYY-MM-DD HH:MM:SS " stamp, which every line must have.
std::vector<std::string> Unstamped(const std::string& text) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$)");
    std::vector<std::string> out;
    for (const std::string& line : Lines(text)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, stamp)) << line;
        // A failed match leaves m empty, so the line is kept whole and also shows up in the
        // caller's comparison.
        out.push_back(m.size() > 1 ? m[1].str() : line);
    }
    return out;
}

}  // namespace

TEST(ConsoleView, PrintsEachChangeOnceWithATimeStamp) {
    int quits = 0;
    // The pause of 5000 keeps the CheckOnline call below from taking this short test for silence.
    // The second callback counts quit requests.
    ConsoleView view([] { return 5000; }, [&] { ++quits; });
    testsupport::CaptureStdout capture;
    view.SetStatusText("Idle");
    view.SetStatusText("Idle");  // the cycle refreshes the status on every poll
    view.SetOnline(true);
    view.SetOnline(true);
    view.CheckOnline();  // reports still coming: no change
    // Neither call prints a line; the number 12 first appears in the summary.
    view.SetBuild(12);
    view.SetBuild(12);
    view.SetTest("spec/a_spec.rb");
    // The false makes this a FAIL line. The first argument, the row's own time, is not part of the
    // expected text.
    view.AddStatsRow("10:00:00", "spec/a_spec.rb", 3, 1, false, "1.50");
    view.AppendLog("PASS", "3 tests pass OK");
    view.AppendTestOutput("a lot of test output", "");
    view.SetTest("");
    // Build 0 ends build 12 and prints its summary. It counts test files, not single tests: the
    // one row with 3 tests and 1 failure gives passed 0, failed 1.
    view.SetBuild(0);
    view.SetStatusText("Ready");
    view.SetOnline(false);
    view.RequestQuit();
    const std::vector<std::string> want = {
        "status: Idle",
        "server: online",
        "test: spec/a_spec.rb",
        "result: FAIL spec/a_spec.rb (tests 3, failed 1, 1.50 s)",
        "[ PASS]: 3 tests pass OK",
        "build #12 summary: passed 0, failed 1, time limit 0, stopped 0, load errors 0, wall time 0.0 s",
        "status: Ready",
        "server: offline",
    };
    EXPECT_EQ(Unstamped(capture.Text()), want);
    EXPECT_EQ(quits, 1);
}

TEST(ConsoleView, GoesOfflineWhenReportsStopForTwoSecondsPastTheLongestPause) {
    ConsoleView view([] { return 0; }, nullptr);  // no pause: quiet after 2 s
    // Done before the capture starts, so the "server: online" line is not in the text compared at
    // the end.
    view.SetOnline(true);
    testsupport::CaptureStdout capture;
    // Called straight after the report, so it must print nothing; otherwise the list below would
    // hold two lines.
    view.CheckOnline();
    // 2300 ms is just past the 2 s limit that applies when the pause is 0.
    testsupport::RunLoopFor(2300);
    view.CheckOnline();
    // The view is offline by now, so a second check must not repeat the line.
    view.CheckOnline();
    EXPECT_EQ(Unstamped(capture.Text()), std::vector<std::string>{"server: offline"});
}

// JSON lines name the test by its server id wherever they name its file, durations carry their
// unit, and a stop signal with no test running does not promise to wait for one.
TEST(ConsoleView, JsonLinesCarryTheSpecIdAndDurationsTheirUnit) {
    SetConsoleFormat(ConsoleFormat::Json, false);
    std::int64_t current = 501;
    // The third callback gives the server id of the current test. It reads current by reference,
    // so later assignments change what the view sees.
    ConsoleView view([] { return 5000; }, nullptr, [&] { return current; });
    testsupport::CaptureStdout capture;
    view.SetBuild(71);
    view.SetTest("spec/a_spec.rb");
    view.AppendLog("INFO", "Execute test: spec/a_spec.rb");
    view.AddStatsRow("10:00:00", "spec/a_spec.rb", 2, 0, true, "0.431");
    // The id changes before SetTest, so the view can pair 502 with spec/b_spec.rb when that test
    // is announced.
    current = 502;
    view.SetTest("spec/b_spec.rb");
    current = 0;  // the cycle moved on before the row arrived
    view.SetTest("");
    // The callback now returns 0, so the 502 expected on this line can only come from what the
    // view kept for this file.
    view.AddEndedStatsRow("10:00:01", "spec/b_spec.rb", 0, 0, "12", "Time limit");
    view.AppendLog("INFO", "status after the test");
    const std::string text = capture.Text();
    // Restored before the parsing below, since json::parse throws on a malformed line and would
    // otherwise leave later tests in JSON format.
    SetConsoleFormat(ConsoleFormat::Raw, true);

    int withFile = 0;
    for (const std::string& line : Lines(text)) {
        SCOPED_TRACE(line);
        const nlohmann::json j = nlohmann::json::parse(line);
        if (j.contains("spec_file")) {
            ++withFile;
            // A missing spec_id reads as 0, which matches neither 501 nor 502 and so fails the
            // check.
            EXPECT_EQ(j.value("spec_id", 0), j["spec_file"] == "spec/a_spec.rb" ? 501 : 502);
        } else {
            EXPECT_FALSE(j.contains("spec_id"));
        }
        if (j["event"] == "result" && j["spec_file"] == "spec/a_spec.rb")
            EXPECT_NE(j["message"].get<std::string>().find("0.431 s)"), std::string::npos);
        if (j["event"] == "result" && j["spec_file"] == "spec/b_spec.rb")
            EXPECT_NE(j["message"].get<std::string>().find(", 12 s)"), std::string::npos);
    }
    // Guards against a loop that passes because no line named a file.
    EXPECT_GE(withFile, 3) << text;
}

TEST(ConsoleView, StopSignalWhileIdleDoesNotPromiseToWaitForATest) {
    ConsoleView view([] { return 5000; }, nullptr);
    testsupport::CaptureStdout capture;
    // With no test running, the "Stopping after the current test" message that follows is
    // swallowed; after NoteStopSignal(true) the same message is printed.
    view.NoteStopSignal(false);
    view.AppendLog("INFO", "Stopping after the current test");
    view.SetTest("spec/a_spec.rb");
    view.NoteStopSignal(true);
    view.AppendLog("INFO", "Stopping after the current test");
    EXPECT_EQ(Unstamped(capture.Text()),
              (std::vector<std::string>{"test: spec/a_spec.rb", "[ INFO]: Stopping after the current test"}));
}
