/*
 * Converts the UI language between its stored code, its choice-list text and its catalog code.
 * Reading goes from the file through trimming to LanguageFromLocaleCode, and whatever is missing
 * or unknown ends as English. The stored code for Japanese is "jp" while the catalog code is "ja",
 * so the two code functions are not interchangeable.
 */
#include "core/config/LocaleChoice.h"

#include "core/config/AppPaths.h"
#include "core/config/TextFiles.h"

UiLanguage LanguageFromLocaleCode(const std::string& code) {
    if (code == "zh_TW") return UiLanguage::ChineseTraditional;
    if (code == "zh_CN") return UiLanguage::ChineseSimplified;
    if (code == "jp") return UiLanguage::Japanese;
    return UiLanguage::English;
}

UiLanguage ReadUiLanguage(const std::string& path) {
    if (!FileExists(path)) return UiLanguage::English;
    std::string text = ReadTextFile(path);
    // ReadTextFile ends each line with a line feed, so an untrimmed code would match nothing.
    // Leading blanks are kept: " zh_CN" gives English.
    size_t end = text.find_last_not_of(" \t\n\v\f\r");
    text = end == std::string::npos ? std::string() : text.substr(0, end + 1);
    return LanguageFromLocaleCode(text);
}

UiLanguage LanguageForChoiceItem(const std::string& item) {
    // An item may show the language's own name first: "简体中文 — Chinese (Simplified)".
    static const std::string kSeparator = " \u2014 ";
    // Searches for the last separator, so the English name after it is compared; an item without
    // one is compared whole.
    const size_t separator = item.rfind(kSeparator);
    const std::string itemText = separator == std::string::npos ? item : item.substr(separator + kSeparator.size());
    if (itemText == "Chinese (Simplified)") return UiLanguage::ChineseSimplified;
    if (itemText == "Chinese (Traditional)") return UiLanguage::ChineseTraditional;
    if (itemText == "Japanese") return UiLanguage::Japanese;
    return UiLanguage::English;
}

UiLanguage ReadUiLanguage() { return ReadUiLanguage(GetLocaleFilePath()); }

// The inverse of LanguageFromLocaleCode: a code written from here reads back as the same language.
std::string LocaleCodeFor(UiLanguage language) {
    switch (language) {
        case UiLanguage::ChineseSimplified: return "zh_CN";
        case UiLanguage::ChineseTraditional: return "zh_TW";
        case UiLanguage::Japanese: return "jp";
        case UiLanguage::English: break;
    }
    return "en";
}

// The empty result for English tells HelpGuidePath to skip the search for a translated page.
std::string CatalogCodeFor(UiLanguage language) {
    switch (language) {
        case UiLanguage::ChineseSimplified: return "zh_CN";
        case UiLanguage::ChineseTraditional: return "zh_TW";
        case UiLanguage::Japanese: return "ja";
        case UiLanguage::English: break;
    }
    return "";
}
