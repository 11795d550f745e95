// The Log page: coloured, time-stamped lines with a level word. It keeps the most recent
// 10 000 lines (the activity log file keeps everything), so weeks of tests cost no memory.
#pragma once

#include <wx/panel.h>

#include <string>

class wxRichTextCtrl;
class wxXmlResource;

class LogPanel : public wxPanel {
public:
    LogPanel(wxWindow* parent, wxXmlResource* resources);
    void AppendLog(const std::string& level, const std::string& text);
    wxRichTextCtrl* TextControl() const { return m_text; }
    // Lines on the page (a message with line breaks counts each of its lines).
    size_t LineCount() const;
    size_t MaxLines() const { return m_maxLines; }
    void SetMaxLines(size_t lines) { m_maxLines = lines; }  // tests use a smaller page

private:
    void DropOldestLines();

    wxRichTextCtrl* m_text = nullptr;
    size_t m_maxLines = 10000;
};
