#include "core/log/LogText.h"

#include <algorithm>
#include <cstdio>

namespace {

bool IsContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the UTF-8 sequence that starts with c; 1 for a stray byte, which is copied alone.
size_t SequenceLength(unsigned char c) {
    if (c >= 0xF0 && c <= 0xF4) return 4;
    if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
    if (c >= 0xC2) return 2;
    return 1;
}

std::string Hex(unsigned value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*X", digits, value);
    return buffer;
}

// The escape for the character starting at text[i] (n bytes), or empty when it is printed as is.
std::string EscapeFor(const std::string& text, size_t i, size_t n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (n == 1) {
        switch (c) {
            case '\n':
                return "\\n";
            case '\r':
                return "\\r";
            case '\t':
                return "\\t";
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) return "\\x" + Hex(c, 2);
        return {};
    }
    const auto c1 = static_cast<unsigned char>(text[i + 1]);
    if (n == 2 && c == 0xC2 && c1 == 0x85) return "\\u{0085}";
    if (n == 3 && c == 0xE2 && c1 == 0x80) {
        const auto c2 = static_cast<unsigned char>(text[i + 2]);
        if (c2 == 0xA8) return "\\u{2028}";
        if (c2 == 0xA9) return "\\u{2029}";
    }
    return {};
}

// Moves pos back to the start of the character it falls into.
size_t BackToBoundary(const std::string& text, size_t pos) {
    while (pos > 0 && pos < text.size() && IsContinuationByte(static_cast<unsigned char>(text[pos]))) --pos;
    return pos;
}

}  // namespace

std::string CutForLog(const std::string& text, size_t limit) {
    std::string out;
    out.reserve(text.size() < limit ? text.size() : limit);
    for (size_t i = 0; i < text.size();) {
        size_t n = SequenceLength(static_cast<unsigned char>(text[i]));
        // A truncated or malformed sequence is copied byte by byte.
        bool whole = i + n <= text.size();
        for (size_t k = 1; whole && k < n; ++k)
            whole = IsContinuationByte(static_cast<unsigned char>(text[i + k]));
        if (!whole) n = 1;
        const std::string escape = EscapeFor(text, i, n);
        const size_t piece = escape.empty() ? n : escape.size();
        if (out.size() + piece > limit) {
            out += "\xE2\x80\xA6 (" + std::to_string(text.size()) + " bytes)";
            return out;
        }
        if (escape.empty())
            out.append(text, i, n);
        else
            out += escape;
        i += n;
    }
    return out;
}

namespace {

// `first` up to headEnd, a line saying how many bytes were left out, then `last` from tailStart.
std::string JoinAroundCut(const std::string& first, size_t headEnd, size_t cut, const std::string& last,
                          size_t tailStart) {
    std::string out;
    out.reserve(headEnd + (last.size() - tailStart) + 64);
    out.append(first, 0, headEnd);
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "\xE2\x80\xA6 " + std::to_string(cut) + " bytes cut \xE2\x80\xA6\n";
    out.append(last, tailStart, std::string::npos);
    return out;
}

}  // namespace

std::string KeepHeadAndTail(const std::string& text, size_t head, size_t tail) {
    if (text.size() <= head + tail) return text;
    const size_t headEnd = BackToBoundary(text, head);
    const size_t tailStart = BackToBoundary(text, text.size() - tail);
    return JoinAroundCut(text, headEnd, tailStart - headEnd, text, tailStart);
}

std::string KeepHeadAndTailOfParts(const std::string& first, size_t unreadBytes, const std::string& last, size_t head,
                                   size_t tail) {
    const size_t headEnd = BackToBoundary(first, std::min(head, first.size()));
    const size_t tailStart = BackToBoundary(last, last.size() > tail ? last.size() - tail : 0);
    return JoinAroundCut(first, headEnd, (first.size() - headEnd) + unreadBytes + tailStart, last, tailStart);
}
