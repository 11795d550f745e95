#include "gui/LogPanel.h"

#include <wx/datetime.h>
#include <wx/xrc/xmlres.h>

#include "gui/LogView.h"

LogPanel::LogPanel(wxWindow* parent, wxXmlResource* resources) {
    if (!resources->LoadPanel(this, parent, "ID_PANEL_LOG")) {
        Create(parent);
        return;
    }
    // The view is ours: a rich text document costs kilobytes per line, and the page holds
    // thousands of them.
    m_view = new LogView(this, XRCID("ID_RICHTEXT_LOG"));
    if (!resources->AttachUnknownControl("ID_RICHTEXT_LOG", m_view, this)) {
        delete m_view;
        m_view = nullptr;
    }
}

size_t LogPanel::LineCount() const { return m_view ? m_view->LineCount() : 0; }

size_t LogPanel::MaxLines() const { return m_view ? m_view->MaxLines() : 0; }

void LogPanel::SetMaxLines(size_t lines) {
    if (m_view) m_view->SetMaxLines(lines);
}

void LogPanel::AppendLog(const std::string& level, const std::string& text) {
    if (!m_view) return;
    m_view->Append(wxDateTime::Now().Format("%Y-%m-%d %H:%M:%S").utf8_string(), level, text);
}
