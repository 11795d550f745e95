// The headless agent's view: one time-stamped line per change, nothing for a repeat.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/headless/ConsoleView.h"
#include "support/TestSupport.h"

namespace {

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
        out.push_back(m.size() > 1 ? m[1].str() : line);
    }
    return out;
}

}  // namespace

TEST(ConsoleView, PrintsEachChangeOnceWithATimeStamp) {
    int quits = 0;
    ConsoleView view([] { return 5000; }, [&] { ++quits; });
    testsupport::CaptureStdout capture;
    view.SetStatusText("Idle");
    view.SetStatusText("Idle");  // the cycle refreshes the status on every poll
    view.SetOnline(true);
    view.SetOnline(true);
    view.CheckOnline();  // reports still coming: no change
    view.SetBuild(12);
    view.SetBuild(12);
    view.SetTest("spec/a_spec.rb");
    view.AddStatsRow("10:00:00", "spec/a_spec.rb", 3, 1, false, "1.5s");
    view.AppendLog("PASS", "3 tests pass OK");
    view.AppendTestOutput("a lot of test output", "");
    view.SetTest("");
    view.SetBuild(0);
    view.SetStatusText("Ready");
    view.SetOnline(false);
    view.RequestQuit();
    const std::vector<std::string> want = {
        "status: Idle",
        "server: online",
        "build: #12",
        "test: spec/a_spec.rb",
        "result: FAIL spec/a_spec.rb (tests 3, failed 1, 1.5s)",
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
    view.SetOnline(true);
    testsupport::CaptureStdout capture;
    view.CheckOnline();
    testsupport::RunLoopFor(2300);
    view.CheckOnline();
    view.CheckOnline();
    EXPECT_EQ(Unstamped(capture.Text()), std::vector<std::string>{"server: offline"});
}
