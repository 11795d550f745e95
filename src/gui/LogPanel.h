// The Log page: coloured, time-stamped lines with a level word. It keeps the most recent
// 10 000 lines (the activity log file keeps everything), so weeks of tests cost no memory.
// Until the page is first shown its messages wait as plain text (with the time they came) and
// go to the view when it is made.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "gui/LazyPage.h"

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
    struct Message {
        std::string stamp;
        std::string level;
        std::string text;
        size_t lines;
    };

    void Build(wxPanel* content) override;
    // Drops the messages whose lines the view would drop anyway.
    void DropWaitingMessages();

    LogView* m_view = nullptr;
    std::deque<Message> m_waiting;
    size_t m_waitingLines = 0;
    size_t m_maxLines = 10000;
};
