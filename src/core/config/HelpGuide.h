// The user guide that ships with the program (help/index.html in the resources folder).
#pragma once

#include <string>

#include "core/config/LocaleChoice.h"

// "file://…/help/index.html", with "#section" when a section is named. Links of the program
// point here rather than at a web site, so that help works offline and matches this version.
std::string HelpGuideUrl(const std::string& section = "");

// In the given language: help/index.<catalog code>.html (index.zh_CN.html, index.zh_TW.html,
// index.ja.html) when it exists, else the English help/index.html.
std::string HelpGuideUrl(const std::string& section, UiLanguage language);
std::string HelpGuidePath(UiLanguage language);
