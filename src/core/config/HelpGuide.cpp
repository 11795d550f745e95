/*
 * Picks the help page for a language, falling back to the English page when no translated file
 * exists, and turns its path into a file URL with an optional section.
 */
#include "core/config/HelpGuide.h"

#include <wx/filename.h>
#include <wx/filesys.h>

#include "core/config/AppPaths.h"
#include "core/config/LocaleChoice.h"

std::string HelpGuidePath(UiLanguage language) {
    const std::string code = CatalogCodeFor(language);
    if (!code.empty()) {
        const std::string translated = GetResourcePath("help/index." + code + ".html");
        if (FileExists(translated)) return translated;
    }
    return GetResourcePath("help/index.html");
}

std::string HelpGuideUrl(const std::string& section) { return HelpGuideUrl(section, ReadUiLanguage()); }

std::string HelpGuideUrl(const std::string& section, UiLanguage language) {
    wxFileName file(wxString::FromUTF8(HelpGuidePath(language)));
    // A file URL needs a full path, and the resource path may be relative.
    file.MakeAbsolute();
    std::string url = wxFileSystem::FileNameToURL(file).utf8_string();
    // Added after the conversion, so that '#' stays the fragment separator and is not treated as
    // part of the file name.
    if (!section.empty()) url += "#" + section;
    return url;
}
