#include "core/config/HelpGuide.h"

#include <wx/filename.h>
#include <wx/filesys.h>

#include "core/config/AppPaths.h"

std::string HelpGuideUrl(const std::string& section) {
    wxFileName file(wxString::FromUTF8(GetResourcePath("help/index.html")));
    file.MakeAbsolute();
    std::string url = wxFileSystem::FileNameToURL(file).utf8_string();
    if (!section.empty()) url += "#" + section;
    return url;
}
