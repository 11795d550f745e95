// The output buffer: bytes and line index across block boundaries, shared ranges, the index
// taken over from a preview, and line ends normalised chunk by chunk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/run/process/ChildProcess.h"
#include "core/run/process/OutputBuffer.h"

namespace {

std::vector<std::string> LinesOf(const OutputBuffer& buffer) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < buffer.LineCount(); ++i) lines.push_back(buffer.Line(i));
    return lines;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// About 3 MiB, so that lines straddle the 1 MiB blocks.
std::string BigText() {
    std::string text;
    for (int i = 0; text.size() < 3 * 1024 * 1024 + 17; ++i)
        text += "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'x') + "\n";
    return text + "unterminated";
}

}  // namespace

TEST(OutputBuffer, LinesAndBytesAcrossBlocksWhateverTheSlices) {
    const std::string text = BigText();
    const std::vector<std::string> want = SplitLines(text);
    for (size_t slice : {size_t{1} << 20, size_t{4093}, text.size()}) {
        SCOPED_TRACE("slice " + std::to_string(slice));
        OutputBuffer buffer;
        for (size_t pos = 0; pos < text.size(); pos += slice)
            buffer.Append(std::string_view(text).substr(pos, slice));
        ASSERT_EQ(buffer.Size(), text.size());
        EXPECT_EQ(buffer.Text(), text);
        EXPECT_EQ(LinesOf(buffer), want);
        EXPECT_EQ(buffer.CompleteLinesEnd(), text.rfind('\n') + 1);
        EXPECT_EQ(buffer.Text(1048570, 1048590), text.substr(1048570, 20));
    }
}

TEST(OutputBuffer, SmallCases) {
    struct Row {
        std::vector<std::string> appends;
        std::vector<std::string> lines;
        size_t completeEnd;
    } rows[] = {
        {{}, {}, 0},
        {{"\n"}, {""}, 1},
        {{"a"}, {"a"}, 0},
        {{"a", "b\n", "\n", "c"}, {"ab", "", "c"}, 4},
        {{"x\n", "y\n"}, {"x", "y"}, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.appends));
        OutputBuffer buffer;
        for (const auto& a : row.appends) buffer.Append(std::string_view(a));
        EXPECT_EQ(LinesOf(buffer), row.lines);
        EXPECT_EQ(buffer.CompleteLinesEnd(), row.completeEnd);
    }
}

TEST(OutputBuffer, SharedRangesAndTheIndexTakenOverFromAPreview) {
    const std::string text = BigText();
    OutputBuffer child(false);
    child.Append(std::string_view(text));

    // A preview of complete lines, fed in ranges as a running child's output is.
    OutputBuffer preview;
    const size_t shown = child.CompleteLinesEnd() / 2 + 12345;
    const size_t previewEnd = text.rfind('\n', shown) + 1;
    preview.Append(child.Range(0, 1000));
    preview.Append(child.Range(1000, previewEnd));
    EXPECT_EQ(preview.Text(), text.substr(0, previewEnd));
    EXPECT_TRUE(preview.IsSharedPrefixOf(child.All()));
    EXPECT_FALSE(preview.IsSharedPrefixOf(child.Range(1, child.Size())));

    OutputBuffer equalButCopied;
    equalButCopied.Append(std::string_view(text.substr(0, previewEnd)));
    EXPECT_FALSE(equalButCopied.IsSharedPrefixOf(child.All())) << "equal bytes are not the same bytes";

    // The page: a line without a line end first, then the preview's index, then the rest.
    for (const std::string& before : {std::string("$ command\n\n"), std::string("no line end ")}) {
        SCOPED_TRACE(before);
        OutputBuffer page;
        page.Append(std::string_view(before));
        page.AppendIndexed(preview);
        page.Append(child.Range(previewEnd, child.Size()));
        OutputBuffer scanned;
        scanned.Append(std::string_view(before + text));
        EXPECT_EQ(page.Text(), before + text);
        EXPECT_EQ(LinesOf(page), LinesOf(scanned));
        EXPECT_EQ(page.CompleteLinesEnd(), scanned.CompleteLinesEnd());
        EXPECT_GE(page.LongestLine(), scanned.LongestLine());
    }

    // The shared bytes outlive the buffer they came from.
    OutputBuffer kept;
    {
        OutputBuffer source(false);
        source.Append(std::string_view("short lived\n"));
        kept.Append(source.All());
    }
    EXPECT_EQ(kept.Line(0), "short lived");
}

// Keeping only the later lines of a page (older output dropped) must give the same lines and
// offsets as if only those bytes had been written, and forget the dropped lines' widths.
TEST(OutputBuffer, TheLaterLinesTakenOverFromAGivenLine) {
    const std::string text = std::string(5000, 'w') + "\n" + BigText();
    OutputBuffer page;
    for (size_t pos = 0; pos < text.size(); pos += 70000) page.Append(std::string_view(text).substr(pos, 70000));
    const size_t lines = page.LineCount();
    for (size_t fromLine : {size_t{0}, size_t{1}, size_t{2}, lines / 3, lines - 1, lines, lines + 5}) {
        SCOPED_TRACE("from line " + std::to_string(fromLine));
        const std::string rest = fromLine < lines ? text.substr(page.LineStart(fromLine)) : std::string();
        for (const std::string& before : {std::string(), std::string("marker\n"), std::string("open ")}) {
            OutputBuffer kept;
            kept.Append(std::string_view(before));
            kept.AppendIndexed(page, fromLine);
            OutputBuffer scanned;
            scanned.Append(std::string_view(before + rest));
            ASSERT_EQ(kept.Text(), before + rest);
            EXPECT_EQ(LinesOf(kept), LinesOf(scanned));
            EXPECT_EQ(kept.CompleteLinesEnd(), scanned.CompleteLinesEnd());
            EXPECT_GE(kept.LongestLine(), scanned.LongestLine());
            EXPECT_LE(kept.LongestLine(), scanned.LongestLine() + 1) << "a dropped line still counts";
            // Appending goes on from where the kept lines end.
            kept.Append(std::string_view("tail\n"));
            scanned.Append(std::string_view("tail\n"));
            EXPECT_EQ(LinesOf(kept), LinesOf(scanned));
        }
    }
}

TEST(OutputBuffer, LineEndsNormalisedChunkByChunkAsInOnePiece) {
    const std::string inputs[] = {"a\r\nb\rc\n", "\r\r\n\n", "x\r", "\r\n\r\n", "plain\nlines\n"};
    for (const std::string& input : inputs) {
        std::string whole = input;
        NormalizeOutputLines(whole, false);
        // Every way of cutting the input in two.
        for (size_t cut = 0; cut <= input.size(); ++cut) {
            SCOPED_TRACE(testing::PrintToString(input) + " cut at " + std::to_string(cut));
            OutputBuffer buffer;
            LineEndNormalizer normalizer;
            normalizer.Feed(std::string_view(input).substr(0, cut), buffer);
            normalizer.Feed(std::string_view(input).substr(cut), buffer);
            EXPECT_EQ(buffer.Text(0, buffer.CompleteLinesEnd()), whole);
        }
    }
}
