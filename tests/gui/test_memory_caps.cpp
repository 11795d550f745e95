// What the window keeps over a long run: the Log page holds the last 10 000 lines and the
// statistics list the last 5 000 rows; and what it shows: configured secrets masked.
#include <wx/richtext/richtextctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "core/log/Redaction.h"
#include "gui/DashboardPanel.h"
#include "gui/LogPanel.h"
#include "gui/OutputView.h"
#include "gui/StatsListCtrl.h"
#include "gui/TestOutputPanel.h"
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

std::string Paragraph(wxRichTextCtrl* text, size_t index) {
    auto* paragraph = wxDynamicCast(text->GetBuffer().GetChild(index), wxRichTextParagraph);
    return paragraph ? paragraph->GetTextForRange(paragraph->GetRange()).utf8_string() : std::string();
}

TEST_F(LongRun, LogPageKeepsOnlyTheMostRecentLines) {
    LogPanel* log = Frame()->Log();
    ASSERT_NE(log->TextControl(), nullptr);
    EXPECT_EQ(log->MaxLines(), 10000u);
    // Ten thousand lines take minutes to write into a rich text control on a loaded machine; the
    // rule is the same with fewer.
    const size_t cap = 50;
    log->SetMaxLines(cap);
    const size_t before = log->LineCount();  // start-up lines, if any
    const size_t total = cap + 40;
    for (size_t i = 0; i < total - before; ++i) Frame()->AppendLog("INFO", "line " + std::to_string(i));
    // A message with line breaks is several lines on the page; the oldest ones make room for it.
    Frame()->AppendLog("WARN", "first half\nsecond half");

    wxRichTextCtrl* text = log->TextControl();
    ASSERT_EQ(log->LineCount(), cap);
    const size_t written = total - before;
    EXPECT_NE(Paragraph(text, 0).find("] line " + std::to_string(written - cap + 2)), std::string::npos)
        << Paragraph(text, 0);
    EXPECT_NE(Paragraph(text, cap - 3).find("] line " + std::to_string(written - 1)), std::string::npos);
    EXPECT_NE(Paragraph(text, cap - 2).find("[ WARN] first half"), std::string::npos);
    EXPECT_EQ(Paragraph(text, cap - 1), "second half");
    // The page still takes new lines at its end after trimming.
    Frame()->AppendLog("INFO", "after the trim");
    EXPECT_EQ(log->LineCount(), cap);
    EXPECT_NE(Paragraph(text, cap - 1).find("] after the trim"), std::string::npos);
}

TEST_F(LongRun, StatisticsListKeepsTheLastFiveThousandRowsStillStriped) {
    StatsListCtrl* list = Frame()->Dashboard()->Stats();
    Frame()->ClearStats();
    const int total = StatsListCtrl::MaxRows + 3;
    for (int i = 0; i < total; ++i)
        Frame()->AddStatsRow("2024-03-01 10:20:30", "spec/s" + std::to_string(i) + "_spec.rb", 1, 0, true,
                             "1");
    ASSERT_EQ(list->GetItemCount(), StatsListCtrl::MaxRows);
    EXPECT_EQ(list->GetItemText(0, 1).utf8_string(), " spec/s3_spec.rb");
    EXPECT_EQ(list->GetItemText(StatsListCtrl::MaxRows - 1, 1).utf8_string(),
              " spec/s" + std::to_string(total - 1) + "_spec.rb");
    // Dropping the oldest rows must not leave two neighbours with the same shade.
    for (int i : {0, 1, StatsListCtrl::MaxRows - 2}) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_NE(Describe(list->GetItemBackgroundColour(i)), Describe(list->GetItemBackgroundColour(i + 1)));
    }
}

TEST_F(LongRun, PagesShowConfiguredSecretsMasked) {
    SetRedactedValues({"tok-9f8e7d6c"});
    Frame()->AppendLog("INFO", "{PRE-BUILD} => using tok-9f8e7d6c at https://ci:pw@host.test/x | ");
    Frame()->AppendTestOutput("token=tok-9f8e7d6c\n", "failed with tok-9f8e7d6c");

    const std::string logText = Frame()->Log()->TextControl()->GetValue().utf8_string();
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
