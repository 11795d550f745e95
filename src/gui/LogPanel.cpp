#include "gui/LogPanel.h"

#include <wx/datetime.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>

#include "gui/LogView.h"

LogPanel::LogPanel(wxWindow* parent, wxXmlResource* resources) : LazyPage(parent, resources, "ID_PANEL_LOG") {}

void LogPanel::Build(wxPanel* content) {
    if (content) {
        // The view is ours: a rich text document costs kilobytes per line, and the page holds
        // thousands of them.
        m_view = new LogView(content, XRCID("ID_RICHTEXT_LOG"));
        if (!Resources()->AttachUnknownControl("ID_RICHTEXT_LOG", m_view, content)) {
            delete m_view;
            m_view = nullptr;
        }
    }
    if (m_view) {
        m_view->SetMaxLines(m_maxLines);
        for (const Message& message : m_waiting) m_view->Append(message.stamp, message.level, message.text);
    }
    m_waiting.clear();
    m_waitingLines = 0;
}

size_t LogPanel::LineCount() const {
    if (!IsBuilt()) return std::min(m_waitingLines, m_maxLines);
    return m_view ? m_view->LineCount() : 0;
}

size_t LogPanel::MaxLines() const {
    if (!IsBuilt()) return m_maxLines;
    return m_view ? m_view->MaxLines() : 0;
}

void LogPanel::SetMaxLines(size_t lines) {
    m_maxLines = std::max<size_t>(lines, 1);
    if (m_view) m_view->SetMaxLines(lines);
    DropWaitingMessages();
}

void LogPanel::AppendLog(const std::string& level, const std::string& text) {
    const std::string stamp = wxDateTime::Now().Format("%Y-%m-%d %H:%M:%S").utf8_string();
    if (IsBuilt()) {
        if (m_view) m_view->Append(stamp, level, text);
        return;
    }
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    m_waiting.push_back({stamp, level, text, lines});
    m_waitingLines += lines;
    DropWaitingMessages();
}

// A message is kept while any of its lines would still be on the page: the view then cuts it
// where it would have cut it had it been there all along.
void LogPanel::DropWaitingMessages() {
    while (!m_waiting.empty() && m_waitingLines - m_waiting.front().lines >= m_maxLines) {
        m_waitingLines -= m_waiting.front().lines;
        m_waiting.pop_front();
    }
}
