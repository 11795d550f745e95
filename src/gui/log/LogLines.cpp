/*
 * Packs log messages into one queue of bytes plus a small record per line, and rebuilds a line's
 * shown text on demand. AddMessage turns the stamp into numbers through PackStamp, splits the text
 * at line breaks and records where each line ends; Text reverses this through AppendStamp. Line
 * ends count from the first byte since the last Clear, so m_dropped is subtracted before an end
 * can index m_bytes. This lets DropOldest leave the remaining records unchanged.
 */
#include "gui/log/LogLines.h"

#include <algorithm>

#include "core/log/ActivityLog.h"

namespace {

// head: bits 0-41 the stamp "YYYY-MM-DD HH:MM:SS" as numbers (year 14 bits, then month, day,
// hour, minute, second); bits 48-50 the level; bit 51 set on a message's first line; bit 52 set
// when the stamp is not of that form and is kept verbatim at the start of the text, its length
// in bits 53-63.
constexpr int kLevelShift = 48;
constexpr std::uint64_t kFirstLine = std::uint64_t{1} << 51;
constexpr std::uint64_t kVerbatim = std::uint64_t{1} << 52;
constexpr int kVerbatimLengthShift = 53;
// The length has the 11 bits from 53 to 63, so 2047 is the largest that fits; AddMessage cuts
// longer stamps to it.
constexpr size_t kMaxVerbatim = 2047;

// Does no bounds check: at + count must lie within the text, which PackStamp ensures by testing
// the size first.
bool Digits(const std::string& text, size_t at, size_t count, unsigned& value) {
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

// Leaves packed untouched on failure. Year 9999 fits in 14 bits, so nothing reaches beyond bit 41
// and the result can be or-ed with a level and flags.
bool PackStamp(const std::string& stamp, std::uint64_t& packed) {
    if (stamp.size() != 19 || stamp[4] != '-' || stamp[7] != '-' || stamp[10] != ' ' || stamp[13] != ':' ||
        stamp[16] != ':')
        return false;
    unsigned year, month, day, hour, minute, second;
    if (!Digits(stamp, 0, 4, year) || !Digits(stamp, 5, 2, month) || !Digits(stamp, 8, 2, day) ||
        !Digits(stamp, 11, 2, hour) || !Digits(stamp, 14, 2, minute) || !Digits(stamp, 17, 2, second))
        return false;
    packed = std::uint64_t{year} << 28 | std::uint64_t{month} << 24 | std::uint64_t{day} << 18 |
             std::uint64_t{hour} << 12 | std::uint64_t{minute} << 6 | second;
    return true;
}

// Fills from the last digit back, so 7 at width 2 gives "07". The width must not exceed the
// buffer's 8 characters.
void AppendNumber(std::string& out, unsigned value, int width) {
    char digits[8];
    for (int i = width - 1; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
    out.append(digits, static_cast<size_t>(width));
}

// Accepts a whole head: the masks cut off neighbouring fields as well as the level and flags above
// bit 41.
void AppendStamp(std::string& out, std::uint64_t packed) {
    AppendNumber(out, static_cast<unsigned>(packed >> 28 & 0x3fff), 4);
    out += '-';
    AppendNumber(out, static_cast<unsigned>(packed >> 24 & 0xf), 2);
    out += '-';
    AppendNumber(out, static_cast<unsigned>(packed >> 18 & 0x3f), 2);
    out += ' ';
    AppendNumber(out, static_cast<unsigned>(packed >> 12 & 0x3f), 2);
    out += ':';
    AppendNumber(out, static_cast<unsigned>(packed >> 6 & 0x3f), 2);
    out += ':';
    AppendNumber(out, static_cast<unsigned>(packed & 0x3f), 2);
}

}  // namespace

LogLines::Level LogLines::LevelOf(const std::string& word) {
    if (word == "WARN") return Level::Warn;
    if (word == "ERROR") return Level::Error;
    if (word == "BUILD") return Level::Build;
    if (word == "PASS") return Level::Pass;
    if (word == "FAIL") return Level::Fail;
    return Level::Info;
}

const char* LogLines::WordOf(Level level) {
    switch (level) {
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
        case Level::Build:
            return "BUILD";
        case Level::Pass:
            return "PASS";
        case Level::Fail:
            return "FAIL";
        case Level::Info:
            break;
    }
    return "INFO";
}

size_t LogLines::AddMessage(const std::string& stamp, const std::string& levelWord, const std::string& text) {
    const std::uint64_t level = static_cast<std::uint64_t>(LevelOf(levelWord)) << kLevelShift;
    std::uint64_t first = level | kFirstLine;
    std::uint64_t packed = 0;
    if (PackStamp(stamp, packed)) {
        first |= packed;
    } else {
        const size_t length = std::min(stamp.size(), kMaxVerbatim);
        first |= kVerbatim | std::uint64_t{length} << kVerbatimLengthShift;
        // The kept stamp goes in ahead of the text and counts among the first line's bytes; Text
        // splits it off again by its length.
        m_bytes.insert(m_bytes.end(), stamp.begin(), stamp.begin() + static_cast<std::ptrdiff_t>(length));
    }
    size_t added = 0;
    size_t start = 0;
    // Runs at least once, so an empty text still gives one line, and "a\n" gives two, the second
    // empty. The last line sets start to size + 1, which ends the loop.
    do {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        m_bytes.insert(m_bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(start),
                       text.begin() + static_cast<std::ptrdiff_t>(end));
        m_lines.push_back({m_dropped + m_bytes.size(), added == 0 ? first : level});
        ++added;
        start = end + 1;
    } while (start <= text.size());
    return added;
}

void LogLines::DropOldest(size_t lines) {
    lines = std::min(lines, m_lines.size());
    if (lines == 0) return;
    // With m_dropped at 100 and the last dropped line ending at 130, the first 30 bytes go and
    // m_dropped becomes 130.
    const std::uint64_t end = m_lines[lines - 1].end;
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(end - m_dropped));
    m_dropped = end;
    m_lines.erase(m_lines.begin(), m_lines.begin() + static_cast<std::ptrdiff_t>(lines));
    // A deque keeps its block map at its largest; a page at its cap reuses the blocks.
}

void LogLines::Clear() {
    m_bytes.clear();
    m_lines.clear();
    m_dropped = 0;
}

LogLines::Level LogLines::LevelAt(size_t line) const {
    // The mask removes the flags and the length, which sit above the three level bits.
    return line < m_lines.size() ? static_cast<Level>(m_lines[line].head >> kLevelShift & 0x7) : Level::Info;
}

std::string LogLines::Text(size_t line, size_t* stampEnd, size_t* tagEnd) const {
    if (stampEnd) *stampEnd = 0;
    if (tagEnd) *tagEnd = 0;
    if (line >= m_lines.size()) return std::string();
    const std::uint64_t head = m_lines[line].head;
    size_t begin = static_cast<size_t>((line == 0 ? m_dropped : m_lines[line - 1].end) - m_dropped);
    const size_t end = static_cast<size_t>(m_lines[line].end - m_dropped);
    std::string out;
    if (head & kFirstLine) {
        if (head & kVerbatim) {
            const size_t length = static_cast<size_t>(head >> kVerbatimLengthShift);
            out.assign(m_bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                       m_bytes.begin() + static_cast<std::ptrdiff_t>(begin + length));
            begin += length;
        } else {
            AppendStamp(out, head);
        }
        out += ' ';
        if (stampEnd) *stampEnd = out.size();
        out += StyleForLevel(WordOf(LevelAt(line)), false).tag;
        if (tagEnd) *tagEnd = out.size();
    }
    out.append(m_bytes.begin() + static_cast<std::ptrdiff_t>(begin),
               m_bytes.begin() + static_cast<std::ptrdiff_t>(end));
    return out;
}
