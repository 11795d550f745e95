// The Log page: coloured, time-stamped lines with a level word.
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

private:
    wxRichTextCtrl* m_text = nullptr;
};
