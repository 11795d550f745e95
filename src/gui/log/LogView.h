// The Log page's lines: a list that draws only the lines on screen, each a grey time stamp, a
// coloured tag and the text in its level's colour, long lines wrapped at the window's width.
// The lines are packed in LogLines (16 bytes besides the text), where a rich text document costs
// several kilobytes per line: ten thousand lines stay small.
// Lines can be selected, copied (Ctrl+C) and all selected (Ctrl+A).
#pragma once

#include <wx/vlbox.h>

#include <string>

#include "gui/log/LogLines.h"

class LogView : public wxVListBox {
  public:
    explicit LogView(wxWindow* parent, wxWindowID id = wxID_ANY);

    // One message: stamp and tag, then its text; each line break in the text starts a further
    // line without stamp or tag, drawn in the text's colour. The oldest lines go past MaxLines.
    void Append(const std::string& stamp, const std::string& level, const std::string& text);
    // Lines gathered before the view was made, as if appended one by one (the view's own go).
    void TakeLines(LogLines lines);

    size_t LineCount() const { return m_lines.Size(); }
    // A line as shown (stamp, tag and text), UTF-8.
    std::string LineText(size_t line) const;
    // Every line, each followed by "\n".
    std::string AllText() const;
    size_t MaxLines() const { return m_maxLines; }
    void SetMaxLines(size_t lines);

    void SelectLines(size_t first, size_t last);
    std::string SelectedText() const;
    // Puts SelectedText() on the clipboard; false when nothing is selected or there is no clipboard.
    bool CopySelection();
    // Whether the newest line is on screen (new lines then scroll the page along).
    bool ShowsLastLine() const;

  protected:
    void OnDrawItem(wxDC& dc, const wxRect& rect, size_t n) const override;
    wxCoord OnMeasureItem(size_t n) const override;

  private:
    void DropOldestLines();
    // Shows the lines after they changed, following the end when it was on screen before.
    void LinesChanged(bool followEnd);
    // Characters that fit on one drawn row.
    size_t Columns() const;
    void OnKeyDown(wxKeyEvent& event);
    void OnSize(wxSizeEvent& event);

    LogLines m_lines;
    size_t m_maxLines = 10000;
    int m_charWidth = 8;
    int m_rowHeight = 16;
    size_t m_columnsLaidOut = 0;
};
