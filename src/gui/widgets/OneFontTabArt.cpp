/*
 * Keeps the three fonts of the wxAUI tab art equal to one stored font.
 */
#include "gui/widgets/OneFontTabArt.h"

OneFontTabArt::OneFontTabArt(const wxFont& font) { UseFont(font); }

wxAuiTabArt* OneFontTabArt::Clone() { return new OneFontTabArt(*this); }

void OneFontTabArt::UseFont(const wxFont& font) {
    m_font = font;
    // The base setters are named outright, because the overrides call UseFont and would recurse
    // endlessly.
    wxAuiGenericTabArt::SetNormalFont(font);
    wxAuiGenericTabArt::SetSelectedFont(font);
    wxAuiGenericTabArt::SetMeasuringFont(font);
}

void OneFontTabArt::SetNormalFont(const wxFont& font) { UseFont(font); }

void OneFontTabArt::SetSelectedFont(const wxFont&) { UseFont(m_font); }

void OneFontTabArt::SetMeasuringFont(const wxFont&) { UseFont(m_font); }
