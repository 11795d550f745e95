#include "gui/AboutPanel.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "core/config/AgentConfig.h"
#include "core/config/AppPaths.h"
#include "core/config/LocaleChoice.h"
#include "core/config/TextFiles.h"
#include "gui/Appearance.h"
#include "gui/XrcLookup.h"

namespace {

int ChoiceIndexFor(UiLanguage language) {
    switch (language) {
        case UiLanguage::ChineseSimplified: return 1;
        case UiLanguage::ChineseTraditional: return 2;
        case UiLanguage::Japanese: return 3;
        case UiLanguage::English: break;
    }
    return 0;
}

// By position: the item texts are translated along with the rest of the page.
UiLanguage LanguageForIndex(int index) {
    switch (index) {
        case 1: return UiLanguage::ChineseSimplified;
        case 2: return UiLanguage::ChineseTraditional;
        case 3: return UiLanguage::Japanese;
        default: return UiLanguage::English;
    }
}

}  // namespace

AboutPanel::AboutPanel(wxWindow* parent, wxXmlResource* resources) {
    if (!resources->LoadPanel(this, parent, "ID_PANEL_ABOUT")) {
        Create(parent);
        return;
    }
    m_product = FindControl<wxStaticText>(this, "ID_STATIC_PRODUCT");
    m_locale = FindControl<wxChoice>(this, "ID_CHOICE_LOCALE");
    m_checkUpdates = FindControl<wxButton>(this, "ID_BUTTON_CHECK_UPDATES");
    if (m_product) {
        m_product->SetLabel(wxString("Tandrel Agent v") + AgentVersion);
        if (IsDarkAppearance()) m_product->SetForegroundColour(wxColour(58, 59, 60));
    }
    if (m_locale) m_locale->Bind(wxEVT_CHOICE, &AboutPanel::OnLocaleChanged, this);
    if (m_checkUpdates) {
        m_checkUpdates->SetLabel(_("Check Updates"));
        m_checkUpdates->Show();
    }
    if (m_locale) m_locale->SetSelection(ChoiceIndexFor(ReadUiLanguage()));
}

void AboutPanel::OnLocaleChanged(wxCommandEvent&) {
    UiLanguage language = LanguageForIndex(m_locale->GetSelection());
    WriteTextFile(GetLocaleFilePath(), LocaleCodeFor(language));
    wxMessageBox(_("The language change will take effect at next startup."), _("Change Language"),
                 wxOK | wxICON_INFORMATION, this);
}
