// Finding a page's controls by their resource names, once, with a clear report when one is missing.
#pragma once

#include <wx/log.h>
#include <wx/window.h>
#include <wx/xrc/xmlres.h>

template <typename T>
T* FindControl(wxWindow* page, const char* name) {
    wxWindow* window = page ? page->FindWindow(wxXmlResource::GetXRCID(name)) : nullptr;
    T* control = dynamic_cast<T*>(window);
    if (!control)
        wxLogError("resource control %s is missing from page %s", name,
                   page ? page->GetName() : wxString("(none)"));
    return control;
}
