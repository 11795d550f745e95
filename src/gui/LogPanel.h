// The Log page: coloured, time-stamped lines with a level word. It keeps the most recent
// 10 000 lines (the activity log file keeps everything), so weeks of tests cost no memory.
#pragma once

#include <wx/panel.h>

#include <string>

class wxXmlResource;
class LogView;

class LogPanel : public wxPanel {
public:
    LogPanel(wxWindow* parent, wxXmlResource* resources);
    void AppendLog(const std::string& level, const std::string& text);
    LogView* View() const { return m_view; }
    // Lines on the page (a message with line breaks counts each of its lines).
    size_t LineCount() const;
    size_t MaxLines() const;
    void SetMaxLines(size_t lines);  // tests use a smaller page

private:
    LogView* m_view = nullptr;
};
