// The UI language kept in locale.txt.
#pragma once

#include <string>

enum class UiLanguage { English, ChineseSimplified, ChineseTraditional, Japanese };

// Maps the trimmed content of locale.txt ("zh_TW", "zh_CN", "jp"; anything else English).
UiLanguage LanguageFromLocaleCode(const std::string& code);
// Reads GetLocaleFilePath() (or the given file): trailing white space removed, then mapped.
UiLanguage ReadUiLanguage(const std::string& localeFilePath);
UiLanguage ReadUiLanguage();
// The language of an About-page choice item by its text ("Chinese (Simplified)",
// "Chinese (Traditional)", "Japanese"; any other text English).
UiLanguage LanguageForChoiceItem(const std::string& itemText);
// The message catalogs' code of a language ("zh_CN", "zh_TW", "ja"; "" for English), which
// also names the translated files of the user guide.
std::string CatalogCodeFor(UiLanguage language);
// The code written back for a language ("en", "zh_CN", "zh_TW", "jp").
std::string LocaleCodeFor(UiLanguage language);
