/*
 * Maps the chosen UI language to a wxWidgets id, initialises a wxLocale with it, then adds the
 * message catalogs from the resources folder. The character type is checked between those two
 * steps, because Init changes the C locale of the whole process. A failed step does not end the
 * load: the caller gets the locale object either way.
 */
#include "core/config/Translations.h"

#include <langinfo.h>
#include <wx/log.h>

#include <clocale>
#include <cstring>

#include <string>

#include "core/config/AppPaths.h"
#include "core/log/Console.h"

int ToolkitLanguage(UiLanguage language) {
    switch (language) {
        case UiLanguage::ChineseTraditional:
            return wxLANGUAGE_CHINESE_TAIWAN;
        case UiLanguage::ChineseSimplified:
            return wxLANGUAGE_CHINESE_CHINA;
        case UiLanguage::Japanese:
            return wxLANGUAGE_JAPANESE;
        case UiLanguage::English:
            break;
    }
    // English, and a value outside the enum, ends here.
    return wxLANGUAGE_ENGLISH;
}

bool EnsureUtf8CharacterType() {
    const char* codeset = nl_langinfo(CODESET);
    if (codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0)) return true;
    // A refused name leaves LC_CTYPE as it was, so the first installed one wins.
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
        if (std::setlocale(LC_CTYPE, name)) return true;
    return false;
}

std::unique_ptr<wxLocale> LoadUiTranslations() {
    const int language = ToolkitLanguage(ReadUiLanguage());
    auto locale = std::make_unique<wxLocale>();
    {
        wxLogNull quiet;  // the system may lack the locale itself; the catalogs still load
        locale->Init(language, wxLOCALE_LOAD_DEFAULT);
    }
    EnsureUtf8CharacterType();
    const std::string catalogDir = GetResourcesDir() + "/locale";
    PrintOut("[INFO] Checking locale dir: " + catalogDir + "\n");
    wxLocale::AddCatalogLookupPathPrefix(wxString::FromUTF8(catalogDir));
    if (!locale->AddCatalog("tandrel_agent") && language != wxLANGUAGE_ENGLISH) {
        const wxLanguageInfo* info = wxLocale::GetLanguageInfo(language);
        // GetLanguageInfo gives null for an id it does not know.
        wxLogError(_("Couldn't find/load the 'tandrel_agent' catalog for locale") + " '%s'.",
                   info ? info->CanonicalName : _("unknown"));
    }
    locale->AddCatalog("std");
    return locale;
}
