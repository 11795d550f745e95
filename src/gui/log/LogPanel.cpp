#include "gui/log/LogPanel.h"

#include <wx/datetime.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <utility>

#include "gui/log/LogView.h"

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
        m_view->TakeLines(std::move(m_waiting));
    }
    m_waiting.Clear();
}

size_t LogPanel::LineCount() const {
    if (!IsBuilt()) return m_waiting.Size();
    return m_view ? m_view->LineCount() : 0;
}

size_t LogPanel::MaxLines() const {
    if (!IsBuilt()) return m_maxLines;
    return m_view ? m_view->MaxLines() : 0;
}

void LogPanel::SetMaxLines(size_t lines) {
    m_maxLines = std::max<size_t>(lines, 1);
    if (m_view) m_view->SetMaxLines(lines);
    DropWaitingLines();
}

void LogPanel::AppendLog(const std::string& level, const std::string& text) {
    const std::string stamp = wxDateTime::Now().Format("%Y-%m-%d %H:%M:%S").utf8_string();
    if (IsBuilt()) {
        if (m_view) m_view->Append(stamp, level, text);
        return;
    }
    m_waiting.AddMessage(stamp, level, text);
    DropWaitingLines();
}

// Lines, not messages: a message is cut where the view would have cut it had it been there all
// along.
void LogPanel::DropWaitingLines() {
    if (m_waiting.Size() > m_maxLines) m_waiting.DropOldest(m_waiting.Size() - m_maxLines);
}
