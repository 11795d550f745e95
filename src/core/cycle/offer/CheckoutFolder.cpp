/*
 * Splits the candidate list at ';' and returns the first entry that, once made absolute, is an
 * existing folder.
 */
#include "core/cycle/offer/CheckoutFolder.h"

#include <wx/filename.h>

#include <cstdlib>

#include "core/config/AppPaths.h"
#include "core/text/Trim.h"

namespace {

std::string NormaliseCandidate(const std::string& candidate) {
    const char* home = std::getenv("HOME");
    wxString homeDir = wxString::FromUTF8(home ? home : "/");
    // DirName keeps the last component as a folder; parsed as a file name, it would be missing
    // from GetPath.
    wxFileName name = wxFileName::DirName(wxString::FromUTF8(candidate));
    name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE, homeDir);
    std::string path = name.GetPath().utf8_string();
    return path.empty() ? std::string("/") : path;
}

}  // namespace

std::string FirstExistingCandidate(const std::string& candidates) {
    size_t start = 0;
    while (start < candidates.size()) {
        size_t end = candidates.find(';', start);
        if (end == std::string::npos) end = candidates.size();
        const std::string candidate = Trim(candidates.substr(start, end - start));
        start = end + 1;
        // An empty piece, as in "/a;;/b", is skipped, or it would be resolved as a path relative
        // to home.
        if (candidate.empty()) continue;
        const std::string path = NormaliseCandidate(candidate);
        if (DirectoryExists(path)) return path;
    }
    return {};
}
