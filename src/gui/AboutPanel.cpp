#include "gui/AboutPanel.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include <exception>

#include "core/config/AgentConfig.h"
#include "core/config/AppPaths.h"
#include "core/config/LocaleChoice.h"
#include "core/config/TextFiles.h"
#include "core/log/Console.h"
#include "gui/Appearance.h"
#include "gui/DownloadDialog.h"
#include "gui/XrcLookup.h"

namespace {

int ChoiceIndexFor(UiLanguage language) {
    switch (language) {
        case UiLanguage::ChineseSimplified:
            return 1;
        case UiLanguage::ChineseTraditional:
            return 2;
        case UiLanguage::Japanese:
            return 3;
        case UiLanguage::English:
            break;
    }
    return 0;
}

}  // namespace

AboutPanel::AboutPanel(wxWindow* parent, wxXmlResource* resources, std::function<std::string()> updateHost)
    : m_updateHost(std::move(updateHost)) {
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
        m_checkUpdates->Bind(wxEVT_BUTTON, &AboutPanel::OnCheckUpdates, this);
        m_checkUpdates->SetLabel(_("Check Updates"));
        m_checkUpdates->Show();
    }
    if (m_locale) m_locale->SetSelection(ChoiceIndexFor(ReadUiLanguage()));
    m_localeNote = FindControl<wxStaticText>(this, "ID_STATIC_LOCALE_NOTE");
    // Where to look when something goes wrong, without opening the user guide.
    if (auto* paths = FindControl<wxStaticText>(this, "ID_STATIC_PATHS")) {
        auto shown = [](const std::string& path) {
            wxFileName name(wxString::FromUTF8(path));
            name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
            return name.GetFullPath();
        };
        paths->SetLabel(wxString::Format(_("Configuration: %s"), shown(GetConfigDir() + "/agent-config.xml")) + "\n" +
                        wxString::Format(_("Log: %s"), shown(GetLogFilePath())));
        paths->SetWindowStyleFlag(paths->GetWindowStyleFlag() | wxALIGN_CENTRE_HORIZONTAL);
        Layout();
    }
}

// By the item's text, which the resource file keeps untranslated.
void AboutPanel::OnLocaleChanged(wxCommandEvent&) {
    UiLanguage language = LanguageForChoiceItem(m_locale->GetStringSelection().utf8_string());
    WriteTextFile(GetLocaleFilePath(), LocaleCodeFor(language));
    // The page already says when a language takes effect: confirm it there rather than in a box.
    if (m_localeNote) {
        m_localeNote->SetLabel(_("Saved. The new language takes effect at the next start."));
        wxFont font = m_localeNote->GetFont();
        font.SetWeight(wxFONTWEIGHT_BOLD);
        m_localeNote->SetFont(font);
        Layout();
    }
}

void AboutPanel::OnCheckUpdates(wxCommandEvent&) {
    try {
        // A failed check stores nothing, so the next press asks the service again.
        if (!m_updateResult) m_updateResult = CheckUpdates(VersionEndpointUrl(m_updateHost()));
        if (m_updateResult->newer)
            ShowNewRelease();
        else
            wxMessageBox(_("You are up to date."), "", wxOK | wxICON_INFORMATION, this);
    } catch (const std::exception& e) {
        const std::string line = std::string("[WARN] failed to check updates. ") + e.what();
        PrintOut(line + "\n");
        wxLogMessage("%s", wxString::FromUTF8(line));
        wxMessageBox(_("An error occurred in retrieving update information. Please try again later."), "",
                     wxOK | wxICON_INFORMATION, this);
    }
}

void AboutPanel::ShowNewRelease() {
    PrintOut("New version available\n");
    const std::string id = DownloadProductId();
    const nlohmann::json& member = VersionMember(m_updateResult->document, id);
    RequiredString(member, "version", id);
    RequiredString(member, "url", id);

    if (m_downloadWindow) m_downloadWindow->Destroy();
    m_downloadWindow = nullptr;

    auto* window = new DownloadDialog(this, m_updateHost());
    try {
        window->Fill(member, id);
    } catch (...) {
        window->Destroy();
        throw;
    }
    // Closed by its close box or by Upgrade Now: forget it now, not only once it is deleted.
    window->Bind(wxEVT_CLOSE_WINDOW, [this, window](wxCloseEvent& event) {
        if (m_downloadWindow.get() == window) m_downloadWindow = nullptr;
        event.Skip();
    });
    window->Centre(wxBOTH);
    window->Show();
    m_downloadWindow = window;
}
