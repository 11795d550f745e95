/*
 * Holds output as a list of pieces, each pointing into a reference-counted block, so appending a
 * range of another buffer adds pieces and copies no bytes. Text is written into m_tail, AddPiece
 * records it and IndexNewBytes scans it for line ends; reads find their piece by binary search on
 * its start. Offsets count every byte appended since the last Clear(), so they stay valid when
 * DropOlderBytes removes pieces or Spool moves a block's bytes to a file. LineEndNormalizer sits
 * in front and hands over text whose line ends are all "\n".
 */
#include "core/run/process/OutputBuffer.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "core/run/process/SpoolFile.h"

namespace {

// A buffer's blocks double from the first to the largest: a short output (most tests print a
// few lines) takes a few kilobytes, and a 50 MiB one is still only a few dozen blocks.
constexpr size_t kFirstBlockSize = 4 << 10;
constexpr size_t kBlockSize = 1 << 20;
// A buffer that keeps only its last bytes writes small blocks, so that what it holds beyond them
// is small too.
constexpr size_t kTailBlockSize = 16 << 10;

}  // namespace

std::string OutputRange::Text() const { return Empty() ? std::string() : buffer->Text(begin, end); }

// With the index on, m_lineStarts begins with a 0 and is never empty, which is what lets the other
// methods call back() on it unchecked.
OutputBuffer::OutputBuffer(bool indexLines) : m_indexLines(indexLines) {
    if (m_indexLines) m_lineStarts.push_back(0);
}

void OutputBuffer::KeepOnlyLast(size_t bytes) {
    m_keepLast = bytes;
    DropOlderBytes();
}

void OutputBuffer::SpoolFullBlocks(const std::string& folder) {
    m_spooling = true;
    m_spoolFolder = folder;
}

// Several pieces can point into one block, so each block counts once, by its reserved capacity and
// not by the bytes written.
size_t OutputBuffer::BytesInMemory() const {
    std::unordered_set<const Block*> seen;
    size_t bytes = 0;
    for (const Piece& piece : m_pieces)
        if (seen.insert(piece.block.get()).second) bytes += piece.block->bytes.capacity();
    return bytes;
}

size_t OutputBuffer::BytesSpooled() const {
    size_t bytes = 0;
    for (const Piece& piece : m_pieces)
        if (piece.block->file) bytes += piece.length;
    return bytes;
}

void OutputBuffer::Clear() {
    m_pieces.clear();
    m_tail.reset();
    m_spool.reset();  // the file goes once no other buffer shares its blocks
    m_size = 0;
    m_lineStarts.clear();
    if (m_indexLines) m_lineStarts.push_back(0);
    m_lastNewlineEnd = 0;
    m_longestLine = 0;
}

// m_size is both the new piece's start and the first offset to index. It must grow before
// IndexNewBytes runs, since ForEachPiece stops at m_size.
void OutputBuffer::AddPiece(std::shared_ptr<Block> block, size_t offset, size_t length,
                            bool index) {
    if (length == 0) return;
    if (!m_pieces.empty() && m_pieces.back().block == block &&
        m_pieces.back().offset + m_pieces.back().length == offset) {
        m_pieces.back().length += length;  // the same block continued: one piece, not one per append
    } else {
        m_pieces.push_back(Piece{std::move(block), offset, length, m_size});
    }
    const size_t from = m_size;
    m_size += length;
    if (index) IndexNewBytes(from);
}

void OutputBuffer::AppendIndexed(const OutputBuffer& other, size_t fromLine) {
    if (&other == this || other.Empty()) return;
    if (!other.m_indexLines) {
        if (fromLine == 0) Append(other.All());
        return;
    }
    if (fromLine >= other.LineCount()) return;
    const size_t from = other.LineStart(fromLine);
    if (!m_indexLines) {
        Append(other.Range(from, other.m_size));
        return;
    }
    const size_t offset = m_size;
    const size_t lastLineStart = m_lineStarts.back();
    for (size_t i = other.PieceAt(from); i < other.m_pieces.size(); ++i) {
        const Piece& piece = other.m_pieces[i];
        const size_t skip = from > piece.start ? from - piece.start : 0;
        AddPiece(piece.block, piece.offset + skip, piece.length - skip, false);
    }
    m_tail.reset();
    // The other's first line continues this buffer's unterminated last line, if there is one.
    // Lines before fromLine are gone, so their lengths no longer count towards the longest.
    const size_t firstLineEnd =
        fromLine + 1 < other.m_lineStarts.size() ? other.m_lineStarts[fromLine + 1] : other.m_size;
    size_t longest = offset - lastLineStart + firstLineEnd - from;
    if (fromLine == 0) {
        longest = std::max(longest, other.m_longestLine);
    } else {
        for (size_t line = fromLine + 1; line < other.LineCount(); ++line)
            longest = std::max(longest, other.LineEnd(line) - other.LineStart(line) - 1);
        // LineEnd includes the "\n"; an unterminated last line has none to take off.
        if (other.m_lineStarts.back() < other.m_size)
            longest = std::max(longest, other.m_size - other.m_lineStarts.back());
    }
    m_longestLine = std::max(m_longestLine, longest);
    m_lineStarts.reserve(m_lineStarts.size() + other.m_lineStarts.size() - fromLine);
    // The entry for fromLine itself is skipped: its bytes continue this buffer's last line, whose
    // start is already listed. With "ab\ncd" here (starts 0, 3) and "ef\ngh\n" there (starts 0, 3,
    // 6), offset is 5 and the entries added are 8 and 11.
    for (size_t i = fromLine + 1; i < other.m_lineStarts.size(); ++i)
        m_lineStarts.push_back(offset + other.m_lineStarts[i] - from);
    if (other.m_lastNewlineEnd > from) m_lastNewlineEnd = offset + other.m_lastNewlineEnd - from;
}

// Both piece lists are walked in step, comparing block and position instead of bytes. The cuts may
// differ: 10 bytes here can match the first 10 of a 50-byte piece there, so each step covers the
// shorter remainder. An empty buffer is a prefix of any range of another buffer.
bool OutputBuffer::IsSharedPrefixOf(const OutputRange& range) const {
    if (!range.buffer || range.buffer == this || range.Size() < m_size) return false;
    const OutputBuffer& other = *range.buffer;
    size_t position = 0;  // bytes of this buffer compared so far
    size_t mine = 0;
    size_t theirs = other.PieceAt(range.begin);
    while (position < m_size) {
        if (mine >= m_pieces.size() || theirs >= other.m_pieces.size()) return false;
        const Piece& a = m_pieces[mine];
        const Piece& b = other.m_pieces[theirs];
        const size_t inA = position - a.start;
        const size_t inB = range.begin + position - b.start;
        if (a.block != b.block || a.offset + inA != b.offset + inB) return false;
        const size_t step = std::min(a.length - inA, b.length - inB);
        position += step;
        if (position - a.start == a.length) ++mine;
        if (range.begin + position - b.start == b.length) ++theirs;
    }
    return true;
}

void OutputBuffer::Append(std::string_view text) {
    if (m_keepLast && text.size() > m_keepLast) {
        // Bytes that would be dropped at once are only counted.
        const size_t skipped = text.size() - m_keepLast;
        // With 64 KiB kept, a text of 100 KiB pushes out everything held and its own first 36 KiB
        // too. m_size still grows by those 36 KiB, so later offsets come out as if they had been
        // stored.
        m_pieces.clear();
        m_tail.reset();
        m_size += skipped;
        if (!m_indexLines) {
            const auto nl = text.substr(0, skipped).rfind('\n');
            if (nl != std::string_view::npos) m_lastNewlineEnd = m_size - skipped + nl + 1;
        }
        text.remove_prefix(skipped);
    }
    while (!text.empty()) {
        if (!m_tail || m_tail->bytes.size() >= m_tailCapacity) {
            // A full block is spooled only when more text arrives, so the newest one is still in
            // memory. The smaller blocks of the growth phase, 4 KiB up to 512 KiB, stay there for
            // good: 1020 KiB together at most.
            if (m_tail && m_spooling && !m_keepLast && m_tailCapacity == kBlockSize) Spool(*m_tail);
            // Reserved once: the bytes other buffers share never move.
            if (m_keepLast) {
                m_tailCapacity = std::min(kTailBlockSize, m_keepLast);
            } else {
                // Each block is twice the last, and the next line grows it further for a large
                // text: 100 KiB into an empty buffer takes one block of 128 KiB.
                m_tailCapacity = m_tail ? std::min(kBlockSize, m_tailCapacity * 2) : kFirstBlockSize;
                while (m_tailCapacity < kBlockSize && m_tailCapacity < text.size()) m_tailCapacity *= 2;
            }
            m_tail = std::make_shared<Block>();
            m_tail->bytes.reserve(m_tailCapacity);
        }
        const size_t room = m_tailCapacity - m_tail->bytes.size();
        const size_t take = std::min(room, text.size());
        const size_t offset = m_tail->bytes.size();
        m_tail->bytes.append(text.data(), take);
        AddPiece(m_tail, offset, take);
        text.remove_prefix(take);
    }
    DropOlderBytes();
}

// Goes by whole pieces, so the front one may still hold bytes from before KeptFrom(). Keeping 64
// KiB in 16 KiB blocks, at a size of 80 KiB plus one byte the first block goes and the second
// stays for all but its first byte.
void OutputBuffer::DropOlderBytes() {
    if (!m_keepLast) return;
    const size_t keptFrom = KeptFrom();
    size_t gone = 0;
    while (gone < m_pieces.size() && m_pieces[gone].start + m_pieces[gone].length <= keptFrom) ++gone;
    if (gone > 0) m_pieces.erase(m_pieces.begin(), m_pieces.begin() + static_cast<std::ptrdiff_t>(gone));
}

// Each failure leaves the block as it was, readable from memory. Other buffers that share the
// Block follow the move at once, because file and fileOffset are part of it.
void OutputBuffer::Spool(Block& block) {
    if (block.file || block.bytes.empty()) return;
    if (!m_spool) m_spool = SpoolFile::Create(m_spoolFolder);
    if (!m_spool) return;  // no file to be had: the bytes stay in memory
    const int64_t at = m_spool->Append(block.bytes.data(), block.bytes.size());
    if (at < 0) return;
    block.fileOffset = static_cast<uint64_t>(at);
    block.file = m_spool;
    // clear() could keep the capacity; the swap gives the memory back.
    std::string().swap(block.bytes);
}

size_t OutputBuffer::ReadSpooled(const Block& block, size_t offset, char* into, size_t size) {
    return block.file->ReadAt(block.fileOffset + offset, into, size);
}

// A range of this same buffer is refused because AddPiece would grow the very list the loop is
// reading. The range may cut its first and last piece: [4000, 5000) over pieces starting at 0 and
// 4096 shares 96 bytes and then 904.
void OutputBuffer::Append(const OutputRange& range) {
    if (range.Empty() || range.buffer == this) return;
    const OutputBuffer& other = *range.buffer;
    const size_t end = std::min(range.end, other.m_size);
    if (range.begin >= end) return;
    for (size_t i = other.PieceAt(range.begin); i < other.m_pieces.size() && other.m_pieces[i].start < end;
         ++i) {
        const Piece& piece = other.m_pieces[i];
        const size_t from = range.begin > piece.start ? range.begin - piece.start : 0;
        const size_t to = std::min(piece.length, end - piece.start);
        if (to > from) AddPiece(piece.block, piece.offset + from, to - from);
    }
    // What follows goes into a fresh block of this buffer's own.
    m_tail.reset();
    DropOlderBytes();
}

// A line may arrive in parts, so its start comes from the index and not from this append: "ab" and
// then "cd\n" gives one line of length 4 and a new start at 5. Without the index only
// m_lastNewlineEnd is updated.
void OutputBuffer::IndexNewBytes(size_t from) {
    from = std::max(from, KeptFrom());
    size_t lineStart = m_indexLines ? m_lineStarts.back() : 0;
    ForEachPiece(from, m_size, [&](const char* data, size_t size) {
        const char* p = data;
        const char* end = data + size;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!nl) break;
            const size_t after = from + static_cast<size_t>(nl - data) + 1;
            if (m_indexLines) {
                m_longestLine = std::max(m_longestLine, after - 1 - lineStart);
                m_lineStarts.push_back(after);
                lineStart = after;
            }
            m_lastNewlineEnd = after;
            p = nl + 1;
        }
        from += size;
    });
    if (m_indexLines) m_longestLine = std::max(m_longestLine, m_size - lineStart);
}

// Finds the last piece that starts at or before offset: with starts 0, 4096 and 12288, offset 5000
// gives piece 1. The result is also 0 for an empty list, so callers must check for that before
// using it.
size_t OutputBuffer::PieceAt(size_t offset) const {
    auto it = std::upper_bound(m_pieces.begin(), m_pieces.end(), offset,
                               [](size_t value, const Piece& piece) { return value < piece.start; });
    return it == m_pieces.begin() ? 0 : static_cast<size_t>(it - m_pieces.begin()) - 1;
}

char OutputBuffer::At(size_t offset) const {
    if (offset >= m_size || offset < KeptFrom() || m_pieces.empty()) return '\0';
    const Piece& piece = m_pieces[PieceAt(offset)];
    const Block& block = *piece.block;
    if (!block.file) return block.bytes[piece.offset + offset - piece.start];
    char c = '\0';
    ReadSpooled(block, piece.offset + offset - piece.start, &c, 1);
    return c;
}

std::string OutputBuffer::Text(size_t begin, size_t end) const {
    std::string text;
    if (end > m_size) end = m_size;
    begin = std::max(begin, KeptFrom());
    if (begin >= end) return text;
    text.reserve(end - begin);
    ForEachPiece(begin, end, [&](const char* data, size_t size) { text.append(data, size); });
    return text;
}

// "a\n" has the starts 0 and 2 and size 2, so one line; "a\nb" has the same starts but size 3, so
// two.
size_t OutputBuffer::LineCount() const {
    if (!m_indexLines) return 0;
    // The entry after the last "\n" starts a line only when bytes follow it.
    return m_lineStarts.back() < m_size ? m_lineStarts.size() : m_lineStarts.size() - 1;
}

size_t OutputBuffer::LineEnd(size_t line) const {
    return line + 1 < m_lineStarts.size() ? m_lineStarts[line + 1] : m_size;
}

std::string OutputBuffer::Line(size_t line) const {
    if (line >= LineCount()) return {};
    size_t end = LineEnd(line);
    if (end > LineStart(line) && At(end - 1) == '\n') --end;
    return Text(LineStart(line), end);
}

// A "\r" is written as "\n" at once, without waiting for what follows; m_afterCarriageReturn then
// swallows a "\n" that comes next, even in a later chunk. "a\r" and then "\nb" are appended as
// "a\n" and "b".
void LineEndNormalizer::Feed(std::string_view raw, OutputBuffer& into) {
    if (raw.empty()) return;
    // Most output has no carriage return at all: then only a "\n" right after one fed last
    // time needs care.
    if (std::memchr(raw.data(), '\r', raw.size()) == nullptr) {
        if (m_afterCarriageReturn && raw.front() == '\n') raw.remove_prefix(1);
        m_afterCarriageReturn = false;
        into.Append(raw);
        return;
    }
    m_scratch.clear();
    m_scratch.reserve(raw.size());
    for (char c : raw) {
        if (c == '\n' && m_afterCarriageReturn) {
            m_afterCarriageReturn = false;
            continue;
        }
        m_afterCarriageReturn = c == '\r';
        m_scratch += m_afterCarriageReturn ? '\n' : c;
    }
    into.Append(m_scratch);
}
