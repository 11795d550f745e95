#include "gui/widgets/TextWrap.h"

namespace {

// Scripts written without blanks between words: a row may end after any of their characters.
bool BreaksAnywhere(wxUniChar c) {
    const wxUint32 code = c.GetValue();
    return (code >= 0x2E80 && code <= 0x9FFF) ||   // CJK radicals, kana, ideographs
           (code >= 0xAC00 && code <= 0xD7AF) ||   // Hangul syllables
           (code >= 0xF900 && code <= 0xFAFF) ||   // CJK compatibility ideographs
           (code >= 0xFF00 && code <= 0xFFEF);     // full-width forms
}

bool IsBlank(wxUniChar c) { return c == ' ' || c == '\t'; }

// Punctuation that must not begin a row in Chinese and Japanese text.
bool MustNotBeginRow(wxUniChar c) {
    static const wxString closers = wxString::FromUTF8("、。，．：；？！）」』】〉》ー…・っゃゅょァィゥェォッャュョ");
    return closers.Find(c) != wxNOT_FOUND || c == ',' || c == '.' || c == ')';
}

}  // namespace

std::vector<size_t> WordWrapRowStarts(const wxString& text, size_t columns) {
    std::vector<size_t> starts{0};
    if (columns == 0) return starts;
    const size_t length = text.length();
    size_t start = 0;
    while (length - start > columns) {
        const size_t limit = start + columns;
        size_t next = 0;
        // The last blank that still ends this row (a blank just past the row may end it too).
        for (size_t p = limit + 1; p > start + 1; --p) {
            if (IsBlank(text[p - 1])) {
                next = p;
                break;
            }
        }
        if (next == 0) next = limit;
        starts.push_back(next);
        start = next;
    }
    return starts;
}

wxString WrapToWidth(const wxString& text, int width, const std::function<int(const wxString&)>& measure) {
    wxString out;
    wxString row;
    size_t lastBreak = wxString::npos;  // in row: where the row may be cut (after this index)
    auto cutAt = [&](size_t at) {
        wxString head = row.Left(at);
        wxString tail = row.Mid(at);
        head.Trim(true);
        tail.Trim(false);
        out += head + "\n";
        row = tail;
        lastBreak = wxString::npos;
        // The rest may itself hold break opportunities.
        for (size_t i = 0; i + 1 < row.length(); ++i)
            if (IsBlank(row[i]) || (BreaksAnywhere(row[i]) && !MustNotBeginRow(row[i + 1]))) lastBreak = i + 1;
    };
    for (wxUniChar c : text) {
        if (c == '\n') {
            out += row + "\n";
            row.clear();
            lastBreak = wxString::npos;
            continue;
        }
        if (!row.empty() && !MustNotBeginRow(c) && (IsBlank(row.Last()) || BreaksAnywhere(row.Last()) || BreaksAnywhere(c)))
            lastBreak = row.length();
        row += c;
        // A blank at the end of a row is not drawn; it only marks where the row may end.
        if (IsBlank(c) || measure(row) <= width || row.length() == 1) continue;
        if (lastBreak != wxString::npos && lastBreak > 0)
            cutAt(lastBreak);
        else
            cutAt(row.length() - 1);  // one word wider than the row: cut it
        while (measure(row) > width && row.length() > 1) {
            if (lastBreak != wxString::npos && lastBreak > 0)
                cutAt(lastBreak);
            else
                cutAt(row.length() - 1);
        }
    }
    out += row;
    return out;
}
