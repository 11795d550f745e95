// The user guide in each language: one file per catalog code, the same sections (the program
// links to them by anchor) and every in-page link pointing at a section that exists.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "core/config/HelpGuide.h"
#include "core/config/LocaleChoice.h"
#include "support/TestSupport.h"

namespace {

// Checks the guide's HTML files against one another, and the paths and URLs built for them.
// Matches gathers the first capture group of each hit into a set, so order and repeats do not
// count. The first test runs it on the files in the source tree, with the English ids as the
// reference for the ids and links of each translation. The second test looks only at the returned
// strings.
std::set<std::string> Matches(const std::string& text, const std::regex& pattern) {
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
        found.insert((*it)[1].str());
    return found;
}

}  // namespace

TEST(HelpGuide, EveryLanguageHasTheSameSectionsAndWorkingLinks) {
    const std::string folder = std::string(TANDREL_SOURCE_DIR) + "/resources/help/";
    const std::regex ids("id=\"([^\"]+)\"");
    const std::regex links("href=\"#([^\"]+)\"");
    const std::set<std::string> english = Matches(testsupport::ReadFile(folder + "index.html"), ids);
    // Guards the comparisons below as well: if the English file could not be read, `english` would
    // be empty and this check would fail.
    EXPECT_TRUE(english.count("not-taking-builds"));
    for (UiLanguage language : {UiLanguage::ChineseSimplified, UiLanguage::ChineseTraditional, UiLanguage::Japanese}) {
        const std::string code = CatalogCodeFor(language);
        SCOPED_TRACE(code);
        const std::string text = testsupport::ReadFile(folder + "index." + code + ".html");
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(Matches(text, ids), english);
        for (const std::string& link : Matches(text, links)) EXPECT_TRUE(english.count(link)) << link;
        // Translated, not a copy: the English headings are gone.
        EXPECT_EQ(text.find("Setting up the test frameworks"), std::string::npos);
    }
    EXPECT_EQ(CatalogCodeFor(UiLanguage::English), "");
}

TEST(HelpGuide, PicksTheFileOfTheLanguage) {
    const std::pair<UiLanguage, const char*> rows[] = {
        {UiLanguage::English, "/help/index.html"},
        {UiLanguage::ChineseSimplified, "/help/index.zh_CN.html"},
        {UiLanguage::ChineseTraditional, "/help/index.zh_TW.html"},
        {UiLanguage::Japanese, "/help/index.ja.html"},
    };
    for (const auto& [language, tail] : rows) {
        const std::string path = HelpGuidePath(language);
        // If the path were shorter than the tail, the unsigned subtraction would wrap and substr
        // would throw.
        EXPECT_EQ(path.substr(path.size() - std::string(tail).size()), tail);
        const std::string url = HelpGuideUrl("variables", language);
        // rfind from position 0 can match only at the very start.
        EXPECT_EQ(url.rfind("file://", 0), 0u) << url;
        EXPECT_NE(url.find(std::string(tail) + "#variables"), std::string::npos) << url;
    }
}
