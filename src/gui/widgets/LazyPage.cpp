#include "gui/widgets/LazyPage.h"

#include <wx/sizer.h>
#include <wx/xrc/xmlres.h>

LazyPage::LazyPage(wxWindow* parent, wxXmlResource* resources, const char* resourceName)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, resourceName),
      m_resources(resources),
      m_resourceName(resourceName) {
    // The notebook shows a page when it is selected, whether by a click or by code.
    Bind(wxEVT_SHOW, &LazyPage::OnShow, this);
    // A control made while the page is hidden can take the focus, and a notebook brings the page
    // holding the focus to the front: building a page for its accessor or for its output must
    // not switch the page the user looks at.
    Bind(wxEVT_CHILD_FOCUS, [this](wxChildFocusEvent& event) {
        if (!m_building || IsShown()) event.Skip();
    });
}

void LazyPage::OnShow(wxShowEvent& event) {
    event.Skip();
    if (event.IsShown()) EnsureBuilt();
}

void LazyPage::EnsureBuilt() {
    if (m_built) return;
    m_built = true;  // before Build: what it calls may ask for the page again
    m_building = true;
    auto* content = new wxPanel;
    if (m_resources && m_resources->LoadPanel(content, this, m_resourceName)) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(content, 1, wxEXPAND);
        SetSizer(sizer);
        m_content = content;
    } else {
        delete content;
        content = nullptr;
    }
    Build(content);
    Layout();
    m_building = false;
    if (m_onBuilt) m_onBuilt();
}

bool LazyPage::Layout() {
    const bool done = wxPanel::Layout();
    if (m_content) m_content->Layout();
    return done;
}
