// The About page: name and version, and the UI language for the next start.
#pragma once

#include <wx/panel.h>

class wxButton;
class wxChoice;
class wxStaticText;
class wxXmlResource;

class AboutPanel : public wxPanel {
public:
    AboutPanel(wxWindow* parent, wxXmlResource* resources);
    wxChoice* LocaleChoice() const { return m_locale; }

private:
    void OnLocaleChanged(wxCommandEvent& event);

    wxStaticText* m_product = nullptr;
    wxChoice* m_locale = nullptr;
    wxButton* m_checkUpdates = nullptr;
};
