// The main window's tab look: every caption, the selected one too, in the one font it is measured
// in. A bold selected caption drawn in a face that has no bold (Chinese, Japanese) comes out wider
// than the toolkit measured it, and lost its last glyph.
#pragma once

#include <wx/aui/tabart.h>
#include <wx/font.h>

class OneFontTabArt : public wxAuiGenericTabArt {
  public:
    explicit OneFontTabArt(const wxFont& font);

    // Each tab bar draws with its own copy, made when the bar is created.
    wxAuiTabArt* Clone() override;

    // The notebook hands a bold font for the selected tab whenever its own font changes; the
    // caption font follows the normal one only.
    void SetNormalFont(const wxFont& font) override;
    void SetSelectedFont(const wxFont& font) override;
    void SetMeasuringFont(const wxFont& font) override;

    const wxFont& Font() const { return m_font; }

  private:
    void UseFont(const wxFont& font);

    wxFont m_font;
};
