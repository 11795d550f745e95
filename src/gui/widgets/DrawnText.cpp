/*
 * Decodes raw output bytes for a list line or the clipboard; only the drawing path replaces
 * control characters and limits length.
 */
#include "gui/widgets/DrawnText.h"

#include <wx/clipbrd.h>

wxString DecodeOutputBytes(const std::string& bytes) {
    wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    // FromUTF8 returns an empty string for invalid input, so empty text from non-empty bytes means
    // decoding failed.
    if (text.empty() && !bytes.empty()) text = wxString::From8BitData(bytes.data(), bytes.size());
    return text;
}

wxString TextForDrawing(const std::string& bytes, size_t maxChars) {
    // A UTF-8 character is at most 4 bytes: no need to decode more than the drawn part.
    const size_t decodeBytes = maxChars * 4;
    wxString in = DecodeOutputBytes(bytes.size() > decodeBytes ? bytes.substr(0, decodeBytes) : bytes);
    wxString out;
    out.reserve(in.length());
    size_t column = 0;
    for (wxUniChar c : in) {
        if (column >= maxChars) break;
        if (c == '\t') {
            // A tab at column 3 adds five blanks, reaching 8; one at column 8 adds eight.
            do out += ' ';
            while (++column % 8 != 0);
        } else {
            out += (c < 0x20 || c == 0x7f) ? wxUniChar(' ') : c;
            ++column;
        }
    }
    return out;
}

bool CopyOutputToClipboard(const std::string& bytes) {
    if (bytes.empty()) return false;
    wxClipboardLocker locker;
    if (!locker) return false;
    // The clipboard takes ownership of the data object, so nothing deletes it here.
    return wxTheClipboard->SetData(new wxTextDataObject(DecodeOutputBytes(bytes)));
}
