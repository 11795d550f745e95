// A page of the main notebook whose controls are made the first time it is shown or asked for.
// Until then it is an empty panel: the window on screen does not pay for pages nobody opened
// (their heap, the SVG renderer GTK loads for the icons of spin buttons and choices, the CJK
// font the language choice is measured in).
#pragma once

#include <wx/panel.h>

#include <functional>

class wxShowEvent;
class wxXmlResource;

class LazyPage : public wxPanel {
  public:
    // The panel named resourceName in the resources becomes the page's content when it is built.
    LazyPage(wxWindow* parent, wxXmlResource* resources, const char* resourceName);

    // Builds the page unless it has been built already (a missing resource leaves it empty).
    void EnsureBuilt();
    bool IsBuilt() const { return m_built; }
    // Called once the page has been built and laid out (the window makes room for it).
    void SetBuiltHandler(std::function<void()> handler) { m_onBuilt = std::move(handler); }

    // Lays out the content too: the pages call Layout() after showing or hiding a control in it,
    // which leaves the content's size, and so its own layout, as it was.
    bool Layout() override;

  protected:
    // Looks the controls up and fills them; the resource's panel is already a child of this
    // page (content is null when the resource lacks it).
    virtual void Build(wxPanel* content) = 0;

    wxXmlResource* Resources() const { return m_resources; }

  private:
    void OnShow(wxShowEvent& event);

    wxXmlResource* m_resources;
    wxPanel* m_content = nullptr;
    wxString m_resourceName;
    std::function<void()> m_onBuilt;
    bool m_built = false;
    bool m_building = false;
};
