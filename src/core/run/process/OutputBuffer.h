// Test output held once, however large: append-only bytes in fixed-size blocks, plus an index of
// where each line starts. Another buffer can take a byte range by sharing the blocks instead of
// copying them, so a child's output, the live preview of it and the Test Output page's text are
// one copy in memory. Single-threaded (the GUI thread); the bytes of a block never move or change
// once written.
//
// How much of it stays in memory is the owner's choice: all of it (the default); only the last
// bytes (KeepOnlyLast: what a headless agent needs for the load-error text); or everything, with
// each full megabyte moved to a spool file (SpoolFullBlocks: what a window that can show the whole
// output needs). A spooled block is read back from the file by whoever shares it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class OutputBuffer;
class SpoolFile;

// The end of a test's output that the agent keeps when it keeps nothing else: enough for the
// load-error text to say what went wrong.
constexpr size_t kOutputTailBytes = 64 * 1024;

// A byte range of a buffer, as handed from the core to the view. Valid while the buffer lives
// and is not cleared.
struct OutputRange {
    const OutputBuffer* buffer = nullptr;
    size_t begin = 0;
    size_t end = 0;

    bool Empty() const { return !buffer || end <= begin; }
    size_t Size() const { return Empty() ? 0 : end - begin; }
    std::string Text() const;
};

class OutputBuffer {
  public:
    // Without the line index (a child's own output only needs bytes).
    explicit OutputBuffer(bool indexLines = true);

    // Only the last `bytes` stay (0: all of them). Offsets keep counting every byte appended; the
    // bytes before KeptFrom() read as nothing. For a buffer without the line index, set while empty.
    void KeepOnlyLast(size_t bytes);
    // Full blocks of the largest size go to a spool file in `folder`; set while empty. When no file
    // can be written there, the bytes stay in memory.
    void SpoolFullBlocks(const std::string& folder);
    // The first offset whose byte is still held.
    size_t KeptFrom() const { return m_keepLast && m_size > m_keepLast ? m_size - m_keepLast : 0; }
    // Bytes held in memory by this buffer's blocks (shared ones included), and on disk.
    size_t BytesInMemory() const;
    size_t BytesSpooled() const;

    void Append(std::string_view text);
    // Shares the bytes of the range (no copy); the range may belong to any buffer but this one.
    void Append(const OutputRange& range);
    // Appends other from the start of its line fromLine to its end, taking its line index over
    // instead of scanning the bytes again.
    void AppendIndexed(const OutputBuffer& other, size_t fromLine = 0);
    // Whether this buffer's bytes are the same stored bytes (shared, not merely equal) as the
    // start of range.
    bool IsSharedPrefixOf(const OutputRange& range) const;
    void Clear();

    size_t Size() const { return m_size; }
    bool Empty() const { return m_size == 0; }
    char At(size_t offset) const;
    // The bytes in [begin, end), clamped to what the buffer holds.
    std::string Text(size_t begin, size_t end) const;
    std::string Text() const { return Text(0, m_size); }
    OutputRange Range(size_t begin, size_t end) const { return {this, begin, end}; }
    OutputRange All() const { return {this, 0, m_size}; }
    // Offset just past the last "\n", 0 when there is none: the complete lines end there.
    size_t CompleteLinesEnd() const { return m_lastNewlineEnd; }

    // Lines: a last line without "\n" counts as a line. Needs the index.
    size_t LineCount() const;
    size_t LineStart(size_t line) const { return m_lineStarts[line]; }
    // Offset past the line's "\n" (or the buffer's end for an unterminated last line).
    size_t LineEnd(size_t line) const;
    // The line's bytes without its "\n".
    std::string Line(size_t line) const;
    size_t LongestLine() const { return m_longestLine; }

    // Calls sink(data, size) for consecutive pieces of [begin, end).
    template <typename Sink>
    void ForEachPiece(size_t begin, size_t end, Sink&& sink) const;

  private:
    // Bytes in memory, or, once spooled, in a file (the memory is then given back).
    struct Block {
        std::string bytes;
        std::shared_ptr<SpoolFile> file;
        uint64_t fileOffset = 0;
    };
    struct Piece {
        std::shared_ptr<Block> block;
        size_t offset;  // within the block
        size_t length;
        size_t start;  // within this buffer
    };

    void AddPiece(std::shared_ptr<Block> block, size_t offset, size_t length, bool index = true);
    void IndexNewBytes(size_t from);
    size_t PieceAt(size_t offset) const;
    void DropOlderBytes();
    void Spool(Block& block);
    // Reads a spooled block's bytes; fewer than asked when the file cannot be read.
    static size_t ReadSpooled(const Block& block, size_t offset, char* into, size_t size);

    bool m_indexLines;
    std::vector<Piece> m_pieces;
    // The block this buffer writes into; its capacity is reserved up front, so the bytes other
    // buffers share never move.
    std::shared_ptr<Block> m_tail;
    size_t m_keepLast = 0;
    bool m_spooling = false;
    std::string m_spoolFolder;
    std::shared_ptr<SpoolFile> m_spool;
    size_t m_tailCapacity = 0;
    size_t m_size = 0;
    std::vector<size_t> m_lineStarts;
    size_t m_lastNewlineEnd = 0;
    size_t m_longestLine = 0;
};

template <typename Sink>
void OutputBuffer::ForEachPiece(size_t begin, size_t end, Sink&& sink) const {
    if (end > m_size) end = m_size;
    begin = std::max(begin, KeptFrom());
    if (begin >= end) return;
    std::string chunk;
    for (size_t i = PieceAt(begin); i < m_pieces.size() && m_pieces[i].start < end; ++i) {
        const Piece& piece = m_pieces[i];
        size_t from = begin > piece.start ? begin - piece.start : 0;
        size_t to = std::min(piece.length, end - piece.start);
        if (to <= from) continue;
        const Block& block = *piece.block;
        if (!block.file) {
            sink(block.bytes.data() + piece.offset + from, to - from);
            continue;
        }
        // Read back in slices: a spooled megabyte never has to be in memory whole.
        chunk.resize(std::min<size_t>(to - from, 256 * 1024));
        while (from < to) {
            const size_t want = std::min(chunk.size(), to - from);
            const size_t got = ReadSpooled(block, piece.offset + from, chunk.data(), want);
            if (got > 0) sink(static_cast<const char*>(chunk.data()), got);
            if (got < want) return;
            from += got;
        }
    }
}

// Turns "\r\n" and a lone "\r" into "\n" as chunks arrive, the same result as rewriting the
// whole text at once.
class LineEndNormalizer {
  public:
    void Feed(std::string_view raw, OutputBuffer& into);

  private:
    bool m_afterCarriageReturn = false;
    std::string m_scratch;
};
