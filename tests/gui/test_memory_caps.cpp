// What the window keeps over a long run: the Log page holds the last 10 000 lines, the
// statistics list the last 5 000 rows and the Test Output page a few megabytes of older output;
// and what it shows: configured secrets masked.
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include <regex>

#include "core/config/AgentConfig.h"
#include "core/config/RedactedSettings.h"
#include "core/log/Redaction.h"
#include "core/run/process/OutputBuffer.h"
#include "gui/dashboard/DashboardPanel.h"
#include "gui/log/LogPanel.h"
#include "gui/log/LogView.h"
#include "gui/output/OutputView.h"
#include "gui/dashboard/StatsListCtrl.h"
#include "gui/output/TestOutputPanel.h"
#include "gui_test_support.h"

using namespace guitest;

namespace {

class LongRun : public MainFrameTest {
  protected:
    void SetUp() override { ASSERT_NE(CreateFrame(false), nullptr); }
    void TearDown() override {
        SetRedactedValues({});
        MainFrameTest::TearDown();
    }
};

TEST_F(LongRun, LogPageKeepsOnlyTheMostRecentLines) {
    LogPanel* log = Frame()->Log();
    LogView* view = log->View();
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(log->MaxLines(), 10000u);
    const size_t cap = log->MaxLines();
    const size_t before = log->LineCount();  // start-up lines, if any
    const size_t total = cap + 40;
    for (size_t i = 0; i < total - before; ++i) Frame()->AppendLog("INFO", "line " + std::to_string(i));
    // A selected line stays selected while older lines make room below it.
    view->SelectLines(cap - 5, cap - 5);
    const std::string selected = view->SelectedText();
    // A message with line breaks is several lines on the page; the oldest ones make room for it.
    Frame()->AppendLog("WARN", "first half\nsecond half");

    ASSERT_EQ(log->LineCount(), cap);
    const size_t written = total - before;
    EXPECT_NE(view->LineText(0).find("] line " + std::to_string(written - cap + 2)), std::string::npos)
        << view->LineText(0);
    EXPECT_NE(view->LineText(cap - 3).find("] line " + std::to_string(written - 1)), std::string::npos);
    EXPECT_NE(view->LineText(cap - 2).find("[ WARN] first half"), std::string::npos);
    EXPECT_EQ(view->LineText(cap - 1), "second half");
    EXPECT_EQ(view->SelectedText(), selected);
    EXPECT_TRUE(view->ShowsLastLine()) << "the page follows the newest line";
    // The page still takes new lines at its end after trimming.
    Frame()->AppendLog("INFO", "after the trim");
    EXPECT_EQ(log->LineCount(), cap);
    EXPECT_NE(view->LineText(cap - 1).find("] after the trim"), std::string::npos);
}

// Lines that come while the Log page has never been opened wait packed, under the same cap, and
// the page shows them as it would had it been open all along: stamps, tags, the lines of a
// message with line breaks, a stamp of another form.
TEST_F(LongRun, LogLinesWaitingForTheUnopenedPageAreCappedAndShownWhole) {
    auto* log = new LogPanel(Frame(), wxXmlResource::Get());
    log->SetMaxLines(5);
    ASSERT_FALSE(log->IsBuilt());
    log->AppendLog("INFO", "dropped 1");
    log->AppendLog("PASS", "dropped 2");
    log->AppendLog("WARN", "cut here\nkept first\nkept second");
    log->AppendLog("BUILD", "New build #7");
    log->AppendLog("whatever", "an unknown level word");
    log->AppendLog("FAIL", "");
    EXPECT_EQ(log->LineCount(), 5u);
    EXPECT_FALSE(log->IsBuilt()) << "counting must not build the page";

    log->EnsureBuilt();
    LogView* view = log->View();
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->LineCount(), 5u);
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )";
    const struct {
        size_t line;
        std::string pattern;
    } want[] = {
        {0, "kept first"},  // the message's head went with the oldest lines
        {1, "kept second"},
        {2, stamp + R"(\[ INFO\] New build #7)"},
        {3, stamp + R"(\[ INFO\] an unknown level word)"},
        {4, stamp + R"(\[ INFO\] )"},
    };
    for (const auto& row : want) {
        SCOPED_TRACE("line " + std::to_string(row.line));
        EXPECT_TRUE(std::regex_match(view->LineText(row.line), std::regex(row.pattern))) << view->LineText(row.line);
    }
    // Appended to the built page, alike.
    view->Append("not a stamp", "WARN", "odd stamp");
    EXPECT_EQ(view->LineText(4), "not a stamp [ WARN] odd stamp");
    EXPECT_EQ(view->LineCount(), 5u);
    EXPECT_EQ(view->LineText(0), "kept second");
    log->Destroy();
}

TEST_F(LongRun, StatisticsListKeepsTheLastFiveThousandRowsStillStriped) {
    StatsListCtrl* list = Frame()->Dashboard()->Stats();
    Frame()->ClearStats();
    const int total = StatsListCtrl::MaxRows + 3;
    // Every seventh test fails, so that red rows are seen to move with their texts.
    for (int i = 0; i < total - 1; ++i) {
        Frame()->AddStatsRow("2024-03-01T10:20:" + std::to_string(10 + i % 50), "spec/s" + std::to_string(i) + "_spec.rb",
                             1, i % 7 == 0 ? 1 : 0, i % 7 != 0, "1");
        // A row the user selected stays selected while older rows make room.
        if (i == StatsListCtrl::MaxRows - 1) list->SetItemState(5, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    }
    Frame()->AddStatsRow("2024-03-01T10:20:30", "spec/last_spec.rb", 1, 0, true, "1");
    ASSERT_EQ(list->GetItemCount(), StatsListCtrl::MaxRows);
    EXPECT_EQ(list->GetItemText(0, 1).utf8_string(), " spec/s3_spec.rb");
    EXPECT_EQ(list->FullText(0, 1).utf8_string(), "spec/s3_spec.rb");
    EXPECT_EQ(list->FullText(0, 0).utf8_string(), "2024-03-01T10:20:13");
    EXPECT_EQ(list->GetItemText(StatsListCtrl::MaxRows - 2, 1).utf8_string(),
              " spec/s" + std::to_string(total - 2) + "_spec.rb");
    EXPECT_EQ(list->GetItemText(StatsListCtrl::MaxRows - 1, 1).utf8_string(), " spec/last_spec.rb");
    EXPECT_EQ(list->GetSelectedItemCount(), 1);
    EXPECT_EQ(list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED), 2) << "row 5 was s5; s5 is now row 2";
    // Row 4 holds s7 (failed), row 11 s14 (failed), their neighbours passed.
    for (int i : {3, 4, 5, 11}) {
        SCOPED_TRACE("row " + std::to_string(i));
        const bool failed = (i + 3) % 7 == 0;
        EXPECT_EQ(list->GetItemText(i, 3).utf8_string(), failed ? "Failed" : "OK");
        EXPECT_EQ(Describe(list->GetItemTextColour(i)) == Describe(wxColour(255, 0, 0)), failed);
    }
    // Dropping the oldest rows must not leave two neighbours with the same shade.
    for (int i : {0, 1, StatsListCtrl::MaxRows - 2}) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_NE(Describe(list->GetItemBackgroundColour(i)), Describe(list->GetItemBackgroundColour(i + 1)));
    }
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

TEST_F(LongRun, TestOutputPageDropsTheOldestTestsOutputNeverTheRunningOnes) {
    OutputView* view = Frame()->TestOutput()->Output();
    ASSERT_NE(view, nullptr);
    const size_t maxBytes = 4000;
    const size_t maxLines = 60;
    view->SetOlderOutputLimits(maxBytes, maxLines);

    // Many finished tests, some with error text, each line naming its test.
    std::string all;
    std::string lastTest;
    for (int test = 0; test < 200; ++test) {
        std::string text;
        for (int line = 0; line < 1 + test % 9; ++line)
            text += "test " + std::to_string(test) + " line " + std::to_string(line) + "\n";
        const std::string errors = test % 5 == 0 ? "test " + std::to_string(test) + " failed\n" : "";
        Frame()->AppendTestOutput(text, errors);
        lastTest = text + (errors.empty() ? "" : "\n" + errors);
        all += lastTest;
    }
    std::string shown = view->AllText();
    ASSERT_GT(view->DroppedBytes(), 0u);
    const size_t noteEnd = shown.find('\n') + 1;
    EXPECT_EQ(shown.rfind("[Earlier output removed to save memory: ", 0), 0u) << shown.substr(0, 200);
    EXPECT_EQ(CountOf(shown, "[Earlier output removed"), 1u) << "one note, not one per cut";
    // What is kept is the end of everything written, from a line start, and the count of what
    // went is exact: nothing lost in between or doubled.
    const size_t kept = shown.size() - noteEnd;
    ASSERT_LE(kept, all.size());
    const size_t cut = all.size() - kept;
    EXPECT_EQ(shown.substr(noteEnd), all.substr(cut));
    EXPECT_EQ(all[cut - 1], '\n') << "whole lines only";
    EXPECT_EQ(view->DroppedBytes(), cut);
    // The page stays small: at most the limits plus the newest test.
    EXPECT_LE(kept, maxBytes + lastTest.size());
    EXPECT_LE(view->LineCount(), 1 + maxLines + 11);
    EXPECT_EQ(shown.substr(shown.size() - lastTest.size()), lastTest);
    EXPECT_EQ(static_cast<size_t>(view->GetItemCount()), view->LineCount());

    // A running test printing far more than the limit: its preview and then its final text stay
    // whole; only the older tests' lines make room for it.
    std::string big;
    for (int line = 0; line < 500; ++line) big += "running test line " + std::to_string(line) + "\n";
    OutputBuffer child(false);
    child.Append(std::string_view(big));
    const int source = 0;
    Frame()->ShowLiveTestOutput(&source, child.All());
    Frame()->EndLiveTestOutput(&source);
    Frame()->AppendTestOutputRanges(child.All(), OutputRange{});
    shown = view->AllText();
    ASSERT_GE(shown.size(), big.size());
    EXPECT_EQ(shown.substr(shown.size() - big.size()), big);
    EXPECT_EQ(CountOf(shown, "running test line 0\n"), 1u);
    // The next test drops it in turn, whole lines at a time.
    Frame()->AppendTestOutput("next test\n", "");
    shown = view->AllText();
    EXPECT_LE(shown.size(), maxBytes + 200);
    EXPECT_EQ(shown.substr(shown.size() - 10), "next test\n");

    // Clear starts over: no note, nothing counted as dropped.
    Frame()->TestOutput()->Output()->Clear();
    Frame()->AppendTestOutput("fresh\n", "");
    EXPECT_EQ(view->AllText(), "fresh\n");
    EXPECT_EQ(view->DroppedBytes(), 0u);
}

TEST_F(LongRun, PagesShowConfiguredSecretsMasked) {
    SetRedactedValues({"tok-9f8e7d6c"});
    Frame()->AppendLog("INFO", "{PRE-BUILD} => using tok-9f8e7d6c at https://ci:pw@host.test/x | ");
    Frame()->AppendTestOutput("token=tok-9f8e7d6c\n", "failed with tok-9f8e7d6c");

    const std::string logText = Frame()->Log()->View()->AllText();
    EXPECT_EQ(logText.find("tok-9f8e7d6c"), std::string::npos) << logText;
    EXPECT_NE(logText.find("using [REDACTED] at https://***@host.test/x"), std::string::npos) << logText;

    AgentSettings settings;
    settings.name = "agent-1";
    settings.url = "https://deploy:hunter22@ci.example.test:3618";
    Frame()->Dashboard()->ShowAgentInfo(settings);
    EXPECT_EQ(Frame()->Dashboard()->ServerLabel()->GetLabel().utf8_string(), "https://***@ci.example.test:3618");

    const std::string output = Frame()->TestOutput()->Output()->AllText();
    EXPECT_EQ(output.find("tok-9f8e7d6c"), std::string::npos) << output;
    EXPECT_NE(output.find("token=[REDACTED]\n\nfailed with [REDACTED]"), std::string::npos) << output;
}

}  // namespace
