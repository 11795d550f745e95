// What an output buffer keeps: only its last bytes (a headless agent), or everything with the
// full blocks spooled to an unnamed temp file (a window), read back whole by whoever shares them.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/run/process/OutputBuffer.h"

namespace {

std::string Lines(size_t bytes, size_t lineLength) {
    std::string text;
    for (size_t i = 0; text.size() < bytes; ++i) {
        std::string line = std::to_string(i) + ":";
        line.resize(lineLength - 1, static_cast<char>('a' + i % 26));
        text += line + "\n";
    }
    text.resize(bytes);
    return text;
}

// Open descriptors of this process that point at a deleted spool file in `folder`.
int OpenSpoolFiles(const std::string& folder) {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string to(target, static_cast<size_t>(n));
        if (to.rfind(folder + "/tandrel-output-", 0) == 0 && to.find("(deleted)") != std::string::npos) ++count;
    }
    closedir(dir);
    return count;
}

size_t EntriesIn(const std::string& folder) {
    size_t count = 0;
    DIR* dir = opendir(folder.c_str());
    while (dirent* entry = dir ? readdir(dir) : nullptr)
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") ++count;
    if (dir) closedir(dir);
    return count;
}

struct TempFolder {
    std::string path;
    TempFolder() {
        char name[] = "/tmp/tandrel-spool-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempFolder() { rmdir(path.c_str()); }
};

}  // namespace

TEST(OutputTail, KeepsExactlyTheLastBytesAcrossLineAndChunkBoundaries) {
    struct Row {
        const char* name;
        std::string text;
        size_t keep;
        size_t chunk;
    };
    const std::vector<Row> rows = {
        {"lines, read in pipe-sized chunks", Lines(200 * 1024 + 3, 100), kOutputTailBytes, 65536},
        {"one long line, odd chunks", std::string(300 * 1024, 'x') + "END", kOutputTailBytes, 4093},
        {"shorter than the tail", Lines(1000, 37), kOutputTailBytes, 64},
        {"one chunk larger than the tail", Lines(3 * kOutputTailBytes + 5, 81), kOutputTailBytes, 1 << 20},
        {"tail just one byte short of the text", Lines(kOutputTailBytes + 1, 10), kOutputTailBytes, 7},
        {"tiny tail, line ends on both sides of its start", "ab\ncd\nefgh\nij", 5, 3},
        {"tiny tail, byte by byte", "0123456789\n0123\n", 4, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OutputBuffer buffer(false);
        buffer.KeepOnlyLast(row.keep);
        for (size_t at = 0; at < row.text.size(); at += row.chunk)
            buffer.Append(std::string_view(row.text).substr(at, row.chunk));
        const size_t kept = std::min(row.keep, row.text.size());
        // Offsets count every byte; the text is exactly the end of what was appended.
        ASSERT_EQ(buffer.Size(), row.text.size());
        EXPECT_EQ(buffer.KeptFrom(), row.text.size() - kept);
        EXPECT_EQ(buffer.Text(), row.text.substr(row.text.size() - kept));
        EXPECT_EQ(buffer.All().Text(), row.text.substr(row.text.size() - kept));
        // Asking for more than is held gives what is held; asking inside it gives just that.
        EXPECT_EQ(buffer.Text(0, buffer.Size() - kept / 2), row.text.substr(row.text.size() - kept, kept - kept / 2));
        const size_t lastNewline = row.text.rfind('\n');
        EXPECT_EQ(buffer.CompleteLinesEnd(), lastNewline == std::string::npos ? 0 : lastNewline + 1);
        EXPECT_LE(buffer.BytesInMemory(), row.keep + 2 * 16 * 1024) << "what it holds beyond the tail is small";
        EXPECT_EQ(buffer.At(row.text.size() - 1), row.text.back());
    }
}

TEST(OutputTail, AppendingTheLineEndThatCompletesTheOutputKeepsTheTail) {
    // As the end of a test does: a last line without "\n" is completed before it is handed on.
    OutputBuffer buffer(false);
    buffer.KeepOnlyLast(kOutputTailBytes);
    const std::string text = std::string(5 * kOutputTailBytes, 'y') + "LAST";
    buffer.Append(text);
    buffer.Append(std::string_view("\n"));
    const std::string want = (text + "\n").substr(text.size() + 1 - kOutputTailBytes);
    EXPECT_EQ(buffer.Text(), want);
    EXPECT_EQ(buffer.Range(buffer.CompleteLinesEnd() - 10, buffer.Size()).Text(), "yyyyyLAST\n");
}

TEST(OutputSpool, FullBlocksGoToAnUnnamedFileAndAreReadBackWhole) {
    TempFolder folder;
    const std::string text = Lines((5 << 20) + 123, 100) + "unterminated";
    std::vector<std::string> wantLines;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        wantLines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    {
        OutputBuffer child(false);
        child.SpoolFullBlocks(folder.path);
        OutputBuffer page;  // shares the child's blocks, as the Test Output page does
        size_t shown = 0;
        for (size_t at = 0; at < text.size(); at += 65536) {
            child.Append(std::string_view(text).substr(at, 65536));
            // The preview takes the complete lines as they come, before their blocks are spooled.
            page.Append(child.Range(shown, child.CompleteLinesEnd()));
            shown = child.CompleteLinesEnd();
        }
        page.Append(child.Range(shown, child.Size()));

        EXPECT_EQ(child.Text(), text);
        EXPECT_EQ(page.Text(), text) << "blocks spooled under a sharer read the same";
        ASSERT_EQ(page.LineCount(), wantLines.size());
        for (size_t line : {size_t{0}, size_t{10485}, size_t{20000}, wantLines.size() - 1})
            EXPECT_EQ(page.Line(line), wantLines[line]) << line;
        EXPECT_EQ(child.At(3 << 20), text[3 << 20]);
        EXPECT_GE(child.BytesSpooled(), size_t{4} << 20);
        EXPECT_LE(child.BytesInMemory(), size_t{3} << 20) << "only the blocks not yet full stay in memory";

        EXPECT_EQ(EntriesIn(folder.path), 0u) << "the spool file has no name to leave behind";
        EXPECT_EQ(OpenSpoolFiles(folder.path), 1);
        child.Clear();
        EXPECT_EQ(page.Text(text.size() - 20, text.size()), text.substr(text.size() - 20))
            << "the page still reads the spooled bytes once the child let go";
        EXPECT_EQ(OpenSpoolFiles(folder.path), 1);
    }
    EXPECT_EQ(OpenSpoolFiles(folder.path), 0) << "the file is gone with its last reader";
}

TEST(OutputSpool, SmallOutputNeverTouchesTheDisk) {
    TempFolder folder;
    OutputBuffer child(false);
    child.SpoolFullBlocks(folder.path);
    const std::string text = Lines(900 * 1024, 60);
    child.Append(text);
    EXPECT_EQ(child.BytesSpooled(), 0u);
    EXPECT_EQ(OpenSpoolFiles(folder.path), 0);
    EXPECT_EQ(child.Text(), text);
}

TEST(OutputSpool, AFolderThatCannotTakeAFileKeepsTheBytesInMemory) {
    OutputBuffer child(false);
    child.SpoolFullBlocks("/nonexistent-folder-for-tandrel-tests");
    const std::string text = Lines(3 << 20, 100);
    child.Append(text);
    EXPECT_EQ(child.BytesSpooled(), 0u);
    EXPECT_EQ(child.Text(), text);
}
