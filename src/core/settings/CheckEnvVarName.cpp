/*
 * Judges the name byte by byte and builds the translated message only for a refused one.
 */
#include "core/settings/CheckEnvVarName.h"

#include <wx/intl.h>
#include <wx/string.h>

std::string CheckEnvVarName(const std::string& name) {
    if (name.empty()) return _("Enter a variable name.").utf8_string();
    bool valid = !(name[0] >= '0' && name[0] <= '9');
    for (char c : name) {
        // Plain ranges instead of isalpha keep the answer independent of the locale; the bytes of
        // a UTF-8 letter such as é fall outside them and are refused.
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letter && !(c >= '0' && c <= '9') && c != '_') valid = false;
    }
    if (valid) return {};
    return wxString::Format(_("\"%s\" cannot be a variable name: use letters, digits and _ only, "
                              "not starting with a digit (for example SHOP_TOKEN)."),
                            wxString::FromUTF8(name))
        .utf8_string();
}
