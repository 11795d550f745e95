#include "gui/LogPanel.h"

#include <wx/datetime.h>
#include <wx/richtext/richtextctrl.h>
#include <wx/sizer.h>
#include <wx/xrc/xmlres.h>

#include "core/log/ActivityLog.h"
#include "gui/Appearance.h"
#include "gui/XrcLookup.h"

LogPanel::LogPanel(wxWindow* parent, wxXmlResource* resources) {
    if (!resources->LoadPanel(this, parent, "ID_PANEL_LOG")) {
        Create(parent);
        return;
    }
    m_text = FindControl<wxRichTextCtrl>(this, "ID_RICHTEXT_LOG");
    // The page is read-only: an undo history would only keep a copy of every line ever written.
    if (m_text) m_text->BeginSuppressUndo();
}

void LogPanel::DropOldestLines() {
    // One paragraph per line (a message with line breaks makes several); the paragraph after
    // the last line break is empty and holds the insertion point.
    const wxRichTextParagraphLayoutBox& buffer = m_text->GetBuffer();
    const size_t count = buffer.GetChildCount();
    if (count <= m_maxLines + 1) return;
    const auto* firstKept = wxDynamicCast(buffer.GetChild(count - 1 - m_maxLines), wxRichTextParagraph);
    if (!firstKept) return;
    m_text->Remove(0, firstKept->GetRange().GetStart());
}

size_t LogPanel::LineCount() const {
    if (!m_text) return 0;
    const size_t count = m_text->GetBuffer().GetChildCount();
    return count == 0 ? 0 : count - 1;
}

void LogPanel::AppendLog(const std::string& level, const std::string& text) {
    if (!m_text) return;
    LogLevelStyle style = StyleForLevel(level, IsDarkAppearance());
    // One layout per line instead of one per piece written: with thousands of lines on the page
    // each layout costs more, and the unfrozen control grew slower with every line.
    m_text->Freeze();
    m_text->SetInsertionPointEnd();

    m_text->BeginTextColour(wxColour(99, 99, 99));
    m_text->WriteText(wxDateTime::Now().Format("%Y-%m-%d %H:%M:%S") + " ");
    m_text->EndTextColour();

    m_text->BeginTextColour(wxColour(style.tagColour[0], style.tagColour[1], style.tagColour[2]));
    m_text->WriteText(style.tag);
    m_text->EndTextColour();

    m_text->BeginTextColour(wxColour(style.textColour[0], style.textColour[1], style.textColour[2]));
    if (style.bold) m_text->BeginBold();
    m_text->WriteText(wxString::FromUTF8(text));
    if (style.bold) m_text->EndBold();
    m_text->EndTextColour();

    m_text->Newline();
    DropOldestLines();
    m_text->Thaw();
    m_text->ShowPosition(m_text->GetLastPosition());
}
