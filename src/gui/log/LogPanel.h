// The Log page: coloured, time-stamped lines with a level word. It keeps the most recent
// 10 000 lines (the activity log file keeps everything), so weeks of tests cost no memory.
// Until the page is first shown its messages wait as plain text (with the time they came) and
// go to the view when it is made.
#pragma once

#include <cstddef>
#include <string>

#include "gui/widgets/LazyPage.h"
#include "gui/log/LogLines.h"

class wxXmlResource;
class LogView;

class LogPanel : public LazyPage {
public:
    LogPanel(wxWindow* parent, wxXmlResource* resources);
    void AppendLog(const std::string& level, const std::string& text);
    LogView* View() const { return m_view; }
    // Lines on the page (a message with line breaks counts each of its lines).
    size_t LineCount() const;
    size_t MaxLines() const;
    void SetMaxLines(size_t lines);  // tests use a smaller page

private:
    void Build(wxPanel* content) override;
    // Drops the lines the view would drop anyway.
    void DropWaitingLines();

    LogView* m_view = nullptr;
    // Packed as the view packs them: a page nobody opens holds its lines for weeks.
    LogLines m_waiting;
    size_t m_maxLines = 10000;
};
