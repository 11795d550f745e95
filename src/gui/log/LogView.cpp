/*
 * Shows packed log lines in a list box that asks for the height and the drawing of a row when it
 * needs them. Append and TakeLines change m_lines, trim it to m_maxLines and then pass the new
 * count to the list through LinesChanged. OnMeasureItem and OnDrawItem wrap the same shortened
 * text at the same column count, and must keep doing so, or rows would overlap or leave gaps.
 * Selection is held by line number, so dropping old lines has to renumber it.
 */
#include "gui/log/LogView.h"

#include <wx/dcclient.h>
#include <wx/settings.h>

#include <algorithm>
#include <vector>

#include "core/log/ActivityLog.h"
#include "gui/widgets/Appearance.h"
#include "gui/widgets/DrawnText.h"
#include "gui/widgets/TextWrap.h"

namespace {

constexpr int kMargin = 4;
// A line longer than this is drawn up to here (copying still takes all of it).
constexpr size_t kMaxDrawnChars = 8000;
const wxColour kStampColour(99, 99, 99);

wxColour ColourOf(const unsigned char rgb[3]) { return wxColour(rgb[0], rgb[1], rgb[2]); }

// Characters of a UTF-8 prefix, for the offsets of stamp and tag within a drawn line.
size_t CharsIn(const std::string& bytes, size_t end) {
    // Text reports byte offsets while drawing counts characters: "é" is two bytes in UTF-8 but one
    // character.
    return DecodeOutputBytes(bytes.substr(0, std::min(end, bytes.size()))).length();
}

}  // namespace

LogView::LogView(wxWindow* parent, wxWindowID id)
    : wxVListBox(parent, id, wxDefaultPosition, wxDefaultSize, wxLB_MULTIPLE | wxBORDER_THEME, "logView") {
    SetFont(wxFont(11, wxFONTFAMILY_TELETYPE, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL));
    wxClientDC dc(this);
    dc.SetFont(GetFont());
    // One width serves for every column because the font is fixed-pitch. The minimum of 1 keeps
    // the division in Columns valid.
    m_charWidth = std::max(1, dc.GetTextExtent("0").GetWidth());
    m_rowHeight = std::max(1, dc.GetCharHeight() + 2);
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX));
    Bind(wxEVT_KEY_DOWN, &LogView::OnKeyDown, this);
    Bind(wxEVT_SIZE, &LogView::OnSize, this);
}

void LogView::Append(const std::string& stamp, const std::string& level, const std::string& text) {
    // Must be read before the message is added: afterwards the new line lies past the visible rows
    // and the page would stop following. An empty page counts as being at its end.
    const bool followEnd = m_lines.Size() == 0 || ShowsLastLine();
    m_lines.AddMessage(stamp, level, text);
    DropOldestLines();
    LinesChanged(followEnd);
}

void LogView::TakeLines(LogLines lines) {
    // The marks are line numbers of the old content and would otherwise land on unrelated new
    // lines.
    DeselectAll();
    m_lines = std::move(lines);
    DropOldestLines();
    LinesChanged(true);
}

void LogView::LinesChanged(bool followEnd) {
    // The count goes first, so that the row scrolled to exists for the list.
    SetItemCount(m_lines.Size());
    if (followEnd && m_lines.Size() > 0) ScrollToRow(m_lines.Size() - 1);
    Refresh();
}

void LogView::DropOldestLines() {
    if (m_lines.Size() <= m_maxLines) return;
    const size_t dropped = m_lines.Size() - m_maxLines;
    // The selection is kept by line number: move it with the lines that stay.
    // (Walking the selection visits every line, so only when there is one.)
    std::vector<size_t> selected;
    if (GetSelectedCount() > 0) {
        unsigned long cookie = 0;
        for (int item = GetFirstSelected(cookie); item != wxNOT_FOUND; item = GetNextSelected(cookie))
            if (static_cast<size_t>(item) >= dropped) selected.push_back(static_cast<size_t>(item) - dropped);
        // Clears the old numbers before the shifted ones are set below, or lines that were never
        // selected would stay marked.
        DeselectAll();
    }
    m_lines.DropOldest(dropped);
    SetItemCount(m_lines.Size());
    for (size_t item : selected) Select(item, true);
}

void LogView::SetMaxLines(size_t lines) {
    // A limit of 0 becomes 1, so the newest line stays.
    m_maxLines = std::max<size_t>(lines, 1);
    DropOldestLines();
    SetItemCount(m_lines.Size());
    Refresh();
}

std::string LogView::LineText(size_t line) const { return m_lines.Text(line); }

std::string LogView::AllText() const {
    std::string all;
    for (size_t line = 0; line < m_lines.Size(); ++line) {
        all += m_lines.Text(line);
        all += '\n';
    }
    return all;
}

void LogView::SelectLines(size_t first, size_t last) {
    // A first line past the end leaves the present selection as it is; a last line past the end is
    // cut to the newest one.
    if (m_lines.Size() == 0 || first >= m_lines.Size()) return;
    last = std::min(last, m_lines.Size() - 1);
    DeselectAll();
    SetSelection(static_cast<int>(first));  // also the current line, scrolled into view
    for (size_t line = first + 1; line <= last; ++line) Select(line, true);
}

std::string LogView::SelectedText() const {
    std::string text;
    unsigned long cookie = 0;
    for (int item = GetFirstSelected(cookie); item != wxNOT_FOUND; item = GetNextSelected(cookie)) {
        text += LineText(static_cast<size_t>(item));
        text += '\n';
    }
    return text;
}

bool LogView::CopySelection() { return CopyOutputToClipboard(SelectedText()); }

bool LogView::ShowsLastLine() const {
    // The visible end is one past the last visible row, so with 10 lines it has to reach 10.
    return m_lines.Size() > 0 && GetVisibleRowsEnd() >= m_lines.Size();
}

size_t LogView::Columns() const {
    const int width = GetClientSize().GetWidth() - 2 * kMargin;
    // A client width of 808 less two margins of 4 leaves 800, or 100 columns at 8 pixels each. A
    // window narrower than its margins still gets one column.
    return static_cast<size_t>(std::max(1, width / m_charWidth));
}

wxCoord LogView::OnMeasureItem(size_t n) const {
    if (n >= m_lines.Size()) return m_rowHeight;
    const size_t rows = WordWrapRowStarts(TextForDrawing(m_lines.Text(n), kMaxDrawnChars), Columns()).size();
    return static_cast<wxCoord>(rows) * m_rowHeight;
}

void LogView::OnDrawItem(wxDC& dc, const wxRect& rect, size_t n) const {
    if (n >= m_lines.Size()) return;
    size_t stampBytes = 0, tagBytes = 0;
    const std::string line = m_lines.Text(n, &stampBytes, &tagBytes);
    const LogLevelStyle style = StyleForLevel(LogLines::WordOf(m_lines.LevelAt(n)), IsDarkAppearance());
    const wxString text = TextForDrawing(line, kMaxDrawnChars);
    // Clamped because the drawn text may have been cut short. A message's further lines have both
    // offsets at 0, so their first two segments are empty and the whole line takes the text
    // colour.
    const size_t stampEnd = std::min(CharsIn(line, stampBytes), text.length());
    const size_t tagEnd = std::min(CharsIn(line, tagBytes), text.length());
    const bool selected = IsSelected(n);
    const wxColour selectedText = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT);

    wxFont normal = GetFont();
    wxFont bold = normal.Bold();
    struct Segment {
        size_t begin, end;
        wxColour colour;
        bool bold;
    } segments[] = {
        {0, stampEnd, kStampColour, false},
        {stampEnd, tagEnd, ColourOf(style.tagColour), false},
        {tagEnd, text.length(), ColourOf(style.textColour), style.bold},
    };
    // Rows break between words, so that a word is read whole ("application", not "applicatio n").
    const std::vector<size_t> rowStarts = WordWrapRowStarts(text, Columns());
    for (const Segment& segment : segments) {
        dc.SetFont(segment.bold ? bold : normal);
        dc.SetTextForeground(selected ? selectedText : segment.colour);
        // Piece by piece, so that a segment can go on on the next row.
        for (size_t at = segment.begin; at < segment.end;) {
            // Finds the last row start not beyond at. With row starts 0, 20 and 50 and at = 25,
            // that is row 1, column 5, and the piece runs to 50 or to the segment's end, whichever
            // comes first. A row's end lies beyond at, so each pass advances.
            const size_t row =
                static_cast<size_t>(std::upper_bound(rowStarts.begin(), rowStarts.end(), at) - rowStarts.begin()) - 1;
            const size_t rowEnd = row + 1 < rowStarts.size() ? rowStarts[row + 1] : text.length();
            const size_t column = at - rowStarts[row];
            const size_t take = std::min(segment.end, rowEnd) - at;
            dc.DrawText(text.Mid(at, take), rect.x + kMargin + static_cast<int>(column) * m_charWidth,
                        rect.y + 1 + static_cast<int>(row) * m_rowHeight);
            at += take;
        }
    }
}

void LogView::OnKeyDown(wxKeyEvent& event) {
    // An exact match, so Ctrl+Shift+C is not taken here. Handled keys return without Skip; the
    // others go on to the list, which keeps its own keyboard navigation.
    if (event.GetModifiers() == wxMOD_CONTROL) {
        switch (event.GetKeyCode()) {
            case 'C':
                CopySelection();
                return;
            case 'A':
                if (m_lines.Size() > 0) SelectLines(0, m_lines.Size() - 1);
                return;
            default:
                break;
        }
    }
    event.Skip();
}

// Compares columns rather than pixels, so a resize by less than a character keeps the layout.
// m_columnsLaidOut starts at 0 and Columns is at least 1, so the first size event lays the lines
// out.
void LogView::OnSize(wxSizeEvent& event) {
    // Wrapped lines change height with the width.
    if (Columns() != m_columnsLaidOut) {
        m_columnsLaidOut = Columns();
        RefreshAll();
    }
    event.Skip();
}
