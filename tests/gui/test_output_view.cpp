// The Test Output page's view with large and running output: lines arrive in slices while a
// child runs and replace the preview at its end; every line stays reachable, and selection,
// copy, find and save work on the whole text.
#include <sys/stat.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <string>

#include "core/cycle/BuildCycle.h"
#include "core/run/process/OutputBuffer.h"
#include "gui/output/OutputView.h"
#include "gui/output/TestOutputPanel.h"
#include "gui_test_support.h"

using namespace guitest;

namespace {

std::string NumberedLine(size_t i) {
    // Varying lengths, a tab and non-ASCII text, so that offsets and decoding are exercised.
    return "line " + std::to_string(i) + (i % 7 == 0 ? "\twith a tab" : "") +
           (i % 11 == 0 ? " — ü 日本" : "") + std::string(i % 13, '.') + "\n";
}

class OutputViewTest : public MainFrameTest {
  protected:
    void SetUp() override {
        CreateFrame(false);
        m_page = Frame()->TestOutput();
        ASSERT_NE(m_page, nullptr);
        m_view = m_page->Output();
        ASSERT_NE(m_view, nullptr);
    }

    TestOutputPanel* m_page = nullptr;
    OutputView* m_view = nullptr;
};

void MakeScript(const std::string& path, const std::string& body) {
    testsupport::WriteFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

}  // namespace

TEST_F(OutputViewTest, HundredThousandLinesInSlicesWhileRunningThenTheFinalText) {
    constexpr size_t kLines = 100000;
    constexpr size_t kSlice = 997;  // slices end mid-line as often as not
    const std::string before = "rspec something\n\n";
    m_page->AppendTestOutput(before, "");

    std::string expected;
    for (size_t i = 0; i < kLines; ++i) expected += NumberedLine(i);

    // The child's own buffer, fed as its pipe would be; the page sees complete lines only.
    OutputBuffer child(false);
    const int source = 0;
    size_t shown = 0;
    for (size_t pos = 0; pos < expected.size(); pos += kSlice * 40) {
        child.Append(std::string_view(expected).substr(pos, kSlice * 40));
        const size_t end = child.CompleteLinesEnd();
        if (end > shown) m_page->ShowLiveOutput(&source, child.Range(shown, end));
        shown = end;
        if ((pos / (kSlice * 40)) % 50 == 0) testsupport::RunLoopFor(1);
    }
    // While running: the preview follows the text and the view is at its end.
    ASSERT_EQ(m_view->LineCount(), 2 + kLines);
    EXPECT_EQ(m_view->LineText(2) + "\n", NumberedLine(0));
    EXPECT_EQ(m_view->LineText(2 + kLines - 1) + "\n", NumberedLine(kLines - 1));
    testsupport::RunLoopFor(50);
    EXPECT_GE(m_view->GetTopItem() + m_view->GetCountPerPage(), static_cast<long>(2 + kLines - 1))
        << "the view does not follow the end of a running output";

    // The end: the preview goes and the output is appended as the final text, with errors.
    m_page->EndLiveOutput(&source);
    EXPECT_EQ(m_view->LineCount(), 2u);
    OutputBuffer errors(false);
    errors.Append(std::string_view("warning: deprecated\n"));
    m_page->AppendTestOutput(child.All(), errors.All());
    const std::string all = before + expected + "\n" + "warning: deprecated\n";
    ASSERT_EQ(m_view->LineCount(), 2 + kLines + 2);
    EXPECT_EQ(m_view->AllText(), all);

    // Every line is reachable, first to last.
    for (size_t i = 0; i < kLines; ++i) {
        if (m_view->LineText(2 + i) + "\n" != NumberedLine(i)) {
            ADD_FAILURE() << "line " << i << " reads '" << m_view->LineText(2 + i) << "'";
            break;
        }
    }
    m_view->EnsureVisible(0);
    testsupport::RunLoopFor(20);
    EXPECT_EQ(m_view->GetTopItem(), 0);
    m_view->EnsureVisible(static_cast<long>(m_view->LineCount() - 1));
    testsupport::RunLoopFor(20);
    EXPECT_GE(m_view->GetTopItem() + m_view->GetCountPerPage(), static_cast<long>(m_view->LineCount() - 1));

    // A selection copies exactly the bytes of its lines.
    m_view->SelectLines(2 + 770, 2 + 780);
    std::string wantCopy;
    for (size_t i = 770; i <= 780; ++i) wantCopy += NumberedLine(i);
    EXPECT_EQ(m_view->SelectedText(), wantCopy);
    ASSERT_TRUE(m_view->CopySelection());
    {
        wxClipboardLocker locker;
        ASSERT_FALSE(!locker);
        wxTextDataObject data;
        ASSERT_TRUE(wxTheClipboard->GetData(data));
        EXPECT_EQ(data.GetText().utf8_string(), wantCopy);
    }

    // Find reaches the whole text, forwards from the selection and backwards around the start.
    EXPECT_TRUE(m_view->Find("LINE 99998", true, false));
    EXPECT_EQ(m_view->SelectedText(), NumberedLine(99998));
    EXPECT_FALSE(m_view->Find("LINE 99998", true, true)) << "match case ignored";
    m_view->SelectLines(2 + 5, 2 + 5);
    EXPECT_TRUE(m_view->Find("deprecated", false, true));
    EXPECT_EQ(m_view->SelectedText(), "warning: deprecated\n");
    EXPECT_FALSE(m_view->Find("no such text", true, false));

    // Save writes exactly the bytes shown.
    testsupport::TempDir dir;
    ASSERT_TRUE(m_page->SaveOutput(dir / "out.txt"));
    EXPECT_TRUE(testsupport::ReadFile(dir / "out.txt") == all) << "saved file differs from the output";
    EXPECT_FALSE(m_page->SaveOutput(dir / "missing-folder/out.txt"));
}

// A test's output past its first megabyte waits in a spool file: the page shows, finds and saves
// it whole all the same, its one very long line included.
TEST_F(OutputViewTest, SpooledOutputIsShownFoundAndSavedWhole) {
    testsupport::TempDir spool;
    std::string expected;
    for (size_t i = 0; expected.size() < (3u << 20); ++i) expected += NumberedLine(i);
    const size_t lines = static_cast<size_t>(std::count(expected.begin(), expected.end(), '\n'));
    const std::string longLine = std::string(2u << 20, 'z') + "NEEDLE";
    expected += longLine;

    OutputBuffer child(false);
    child.SpoolFullBlocks(spool.path());
    const int source = 0;
    size_t shown = 0;
    for (size_t pos = 0; pos < expected.size(); pos += 65536) {
        child.Append(std::string_view(expected).substr(pos, 65536));
        const size_t end = child.CompleteLinesEnd();
        if (end > shown) m_page->ShowLiveOutput(&source, child.Range(shown, end));
        shown = end;
    }
    child.Append(std::string_view("\n"));  // the last line completed, as a test's end does
    EXPECT_GT(child.BytesSpooled(), 0u);
    m_page->EndLiveOutput(&source);
    m_page->AppendTestOutput(child.All(), OutputRange{});
    child.Clear();

    ASSERT_EQ(m_view->LineCount(), lines + 1);
    EXPECT_EQ(m_view->LineText(lines), longLine);
    EXPECT_FALSE(m_view->LineIsEmpty(lines));
    EXPECT_EQ(m_view->AllText(), expected + "\n");
    m_view->EnsureVisible(static_cast<long>(lines));
    testsupport::RunLoopFor(20);  // the long line is drawn from what is read of its start
    EXPECT_TRUE(m_view->Find("NEEDLE", true, true));
    EXPECT_EQ(m_view->SelectedText(), longLine + "\n");

    testsupport::TempDir dir;
    ASSERT_TRUE(m_page->SaveOutput(dir / "out.txt"));
    EXPECT_TRUE(testsupport::ReadFile(dir / "out.txt") == expected + "\n") << "saved file differs from the output";
}

TEST_F(OutputViewTest, LocalRunShowsOutputWhileTheTestRunsAndTheDescribedTextAtItsEnd) {
    testsupport::TempDir dir;
    MakeScript(dir / "pytest", "for a; do script=$a; done\nexec /bin/sh \"$script\"\n");
    const std::string flag = dir / "go-on";
    testsupport::WriteFile(dir / "test_live.py",
                           "echo 'first line'\necho 'to stderr' >&2\n"
                           "i=0; while [ ! -e '" +
                               flag +
                               "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                               "printf 'second line\\r\\nno line end'\n");
    AgentSettings settings = Frame()->Cycle().Settings();
    settings.execution_path = dir.path() + ":/usr/bin:/bin";
    Frame()->Cycle().ApplySettings(settings);

    m_page->TestFileField()->SetValue(dir / "test_live.py");
    Click(m_page->RunButton());
    const std::string command = "pytest " + (dir / "test_live.py") + "\n\n";
    ASSERT_TRUE(testsupport::RunLoopUntil(
        [&] { return m_view->AllText().find("first line") != std::string::npos; }, 5000))
        << m_view->AllText();
    EXPECT_FALSE(m_page->RunButton()->IsEnabled()) << "the output was not shown while the test ran";
    EXPECT_EQ(m_view->AllText(), command + "first line\n");

    testsupport::WriteFile(flag, "");
    ASSERT_TRUE(testsupport::RunLoopUntil([&] { return m_page->RunButton()->IsEnabled(); }, 10000));
    // As described for a local run: the command, then the errors after a line break, then the
    // output; the last line without a line end is left out. The verdict line comes first.
    EXPECT_EQ(m_view->AllText(),
              command + "The run ended: exit status 0\n" + "\nto stderr\n" + "first line\nsecond line\n");
}
