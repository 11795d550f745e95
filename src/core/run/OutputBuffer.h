// Test output held once, however large: append-only bytes in fixed-size blocks, plus an index of
// where each line starts. Another buffer can take a byte range by sharing the blocks instead of
// copying them, so a child's output, the live preview of it and the Test Output page's text are
// one copy in memory. Single-threaded (the GUI thread); blocks never move or change once written.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class OutputBuffer;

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
    // The bytes in [begin, end), clamped to the buffer.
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
    struct Piece {
        std::shared_ptr<const std::string> block;
        size_t offset;  // within the block
        size_t length;
        size_t start;  // within this buffer
    };

    void AddPiece(std::shared_ptr<const std::string> block, size_t offset, size_t length, bool index = true);
    void IndexNewBytes(size_t from);
    size_t PieceAt(size_t offset) const;

    bool m_indexLines;
    std::vector<Piece> m_pieces;
    // The block this buffer writes into; its capacity is reserved up front, so the bytes other
    // buffers share never move.
    std::shared_ptr<std::string> m_tail;
    size_t m_tailCapacity = 0;
    size_t m_size = 0;
    std::vector<size_t> m_lineStarts;
    size_t m_lastNewlineEnd = 0;
    size_t m_longestLine = 0;
};

template <typename Sink>
void OutputBuffer::ForEachPiece(size_t begin, size_t end, Sink&& sink) const {
    if (end > m_size) end = m_size;
    if (begin >= end) return;
    for (size_t i = PieceAt(begin); i < m_pieces.size() && m_pieces[i].start < end; ++i) {
        const Piece& piece = m_pieces[i];
        size_t from = begin > piece.start ? begin - piece.start : 0;
        size_t to = std::min(piece.length, end - piece.start);
        if (to > from) sink(piece.block->data() + piece.offset + from, to - from);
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
