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
