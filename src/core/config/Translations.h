// The user-interface language of this run: chosen from the locale file, with the agent's message
// catalogs loaded from the resources folder. The window and the headless agent start the same way.
#pragma once

#include <wx/intl.h>

#include <memory>

#include "core/config/LocaleChoice.h"

// The toolkit's language id of a UI language.
int ToolkitLanguage(UiLanguage language);

// A locale for the language in the locale file, its catalogs "tandrel_agent" and "std" added
// (prints the "Checking locale dir" line; a missing catalog for a language other than English
// is an error-level log entry). Keep it for as long as texts are translated.
std::unique_ptr<wxLocale> LoadUiTranslations();

// The toolkit turns every narrow string literal (the texts looked up in the catalogs among them)
// into a wide string through the C library's character type. When the chosen language's locale is
// not installed that type is plain ASCII, and a text with one non-ASCII character (an ellipsis)
// becomes empty: a blank button in every language. Sets LC_CTYPE alone to a UTF-8 locale (C.UTF-8
// exists on every current glibc) when it is not UTF-8 already; false when none could be set.
bool EnsureUtf8CharacterType();
