// Small foundation pieces: locale file, pid file, text files, tagged log lines, crash records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/log.h>

#include <regex>

#include "core/log/ActivityLog.h"
#include "core/config/AppPaths.h"
#include "core/run/process/ChildProcess.h"
#include "core/config/LocaleChoice.h"
#include "core/config/PidFile.h"
#include "core/config/TextFiles.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Pins the exact results of small helpers on fixed inputs, mostly by looping over a table of rows,
// with SCOPED_TRACE naming the row that failed. Tests that need files build them in a TempDir of
// their own, run the helper on a path there and compare the returned value or what is left on
// disk. Two pieces of state reach beyond a single call: the activity log, open from
// OpenActivityLogAt to CloseActivityLog, and the HOME variable, which ScopedEnv sets.
TEST(LocaleFile, ContentMapsToLanguage) {
    // Once trailing line ends are gone, the whole content has to equal a code: "jp\n\n" matches,
    // while a leading space, a second line or lower-case "zh_tw" falls back to English. A UTF-8
    // byte order mark in front is skipped.
    struct Row {
        const char* content;
        UiLanguage want;
    } rows[] = {
        {"zh_TW\n", UiLanguage::ChineseTraditional}, {"zh_CN", UiLanguage::ChineseSimplified},
        {"jp\n\n", UiLanguage::Japanese},            {"zh_tw", UiLanguage::English},
        {" jp", UiLanguage::English},                {"jp\nzh_CN", UiLanguage::English},
        {"", UiLanguage::English},                   {"\xEF\xBB\xBFjp", UiLanguage::Japanese},
    };
    TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.content);
        WriteFile(dir / "locale.txt", row.content);
        EXPECT_EQ(ReadUiLanguage(dir / "locale.txt"), row.want);
    }
    EXPECT_EQ(ReadUiLanguage(dir / "absent.txt"), UiLanguage::English);
    // 2 + 1048576 bytes is two bytes past the limit.
    WriteFile(dir / "big.txt", "jp" + std::string(1048576, ' '));
    EXPECT_EQ(ReadUiLanguage(dir / "big.txt"), UiLanguage::English) << "files over 1 MiB are not read";
}

TEST(TextFiles, ReadableRuleAndRoundTrip) {
    TempDir dir;
    // The limit is inclusive: 1048576 bytes still count as readable, one more byte does not.
    WriteFile(dir / "exact.txt", std::string(1048576, 'a'));
    WriteFile(dir / "over.txt", std::string(1048577, 'a'));
    // One byte of plain text passes the size rule, so the refusal has to come from the name.
    WriteFile(dir / "pic.PNG", "x");
    EXPECT_TRUE(IsReadableTextFile(dir / "exact.txt"));
    EXPECT_FALSE(IsReadableTextFile(dir / "over.txt"));
    EXPECT_FALSE(IsReadableTextFile(dir / "pic.PNG"));
    EXPECT_FALSE(IsReadableTextFile(""));

    // The reads below need this file, so a failed write ends the test here.
    ASSERT_TRUE(WriteTextFile(dir / "t.txt", "a\r\nb\nc"));
    EXPECT_EQ(ReadFile(dir / "t.txt"), "a\r\nb\nc") << "written as is, no line end added";
    EXPECT_EQ(ReadTextFileLines(dir / "t.txt"), (std::vector<std::string>{"a", "b", "c"}));
    // Unlike ReadFile, this gives each line a plain \n: the \r is dropped and the unterminated "c"
    // gains a line end.
    EXPECT_EQ(ReadTextFile(dir / "t.txt"), "a\nb\nc\n");
    WriteFile(dir / "latin1.txt", "caf\xE9");
    EXPECT_EQ(ReadTextFile(dir / "latin1.txt"), "caf\xC3\xA9\n") << "8-bit fallback decoded to UTF-8";
}

TEST(TaggedLogLine, SplitTable) {
    // The level is the word between the brackets without its padding, in the case it was written;
    // the text is trimmed at both ends. A lone "[" yields two empty strings instead of an error.
    struct Row {
        std::string line, level, text;
    } rows[] = {
        {"[ WARN]: Shop's checked out directory missing", "WARN", "Shop's checked out directory missing"},
        {"[BUILD]: New build #7 for Shop", "BUILD", "New build #7 for Shop"},
        {"[ INFO]:    padded text  \n", "INFO", "padded text"},
        {"[ warn]: x", "warn", "x"},
        {"[", "", ""},
        {"[ INFO]:", "INFO", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        auto [level, text] = SplitTaggedLogLine(row.line);
        EXPECT_EQ(level, row.level);
        EXPECT_EQ(text, row.text);
    }
    // WARN is padded inside the bracket. The round trip after it fails if only one of the two
    // functions changes the format.
    EXPECT_EQ(MakeTaggedLogLine("WARN", "x"), "[ WARN]: x");
    EXPECT_EQ(SplitTaggedLogLine(MakeTaggedLogLine("BUILD", "b")), std::make_pair(std::string("BUILD"), std::string("b")));
}

TEST(LogPageStyle, LevelTable) {
    auto warn = StyleForLevel("WARN", false);
    EXPECT_STREQ(warn.tag, "[ WARN] ");
    EXPECT_EQ(warn.tagColour[0], 255);
    EXPECT_EQ(warn.tagColour[1], 153);
    // A word that matches no level is not an error; it gets the INFO tag.
    auto lower = StyleForLevel("warn", false);
    EXPECT_STREQ(lower.tag, "[ INFO] ") << "level words are case-sensitive";
    auto build = StyleForLevel("BUILD", false);
    EXPECT_TRUE(build.bold);
    EXPECT_EQ(build.textColour[2], 217);
    auto passDark = StyleForLevel("PASS", true);
    EXPECT_EQ(passDark.tagColour[0], 255);
    EXPECT_EQ(passDark.textColour[1], 153);
    EXPECT_STREQ(StyleForLevel("ERROR", false).tag, "[ERROR] ");
}

TEST(CrashLog, RecordsAreSeparatedByAnEmptyLine) {
    TempDir dir;
    WriteCrashLogAt(dir / "crash.log", "first failure");
    // This call has to append: truncating the file would lose the first record.
    WriteCrashLogAt(dir / "crash.log", "second");
    std::string text = ReadFile(dir / "crash.log");
    // regex_match must cover the whole text, so nothing may stand before, between or after the
    // records, and the last one ends with an empty line too.
    std::regex shape(R"(\{\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\}\nfirst failure\n\n\{\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\}\nsecond\n\n)");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST(ActivityLog, LinesCarryTimeAndErrorPrefix) {
    TempDir dir;
    // The wx calls below name no file; they reach a.log because it is opened first, and it is
    // closed before it is read.
    OpenActivityLogAt(dir / "a.log");
    wxLogMessage("Load Configuration OK, %s", "/x");
    wxLogError("boom");
    CloseActivityLog();
    std::string text = ReadFile(dir / "a.log");
    std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: Load Configuration OK, /x\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: Error: boom\n)");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST(LogDir, DevelopmentOrUnwritableFallsBackToConfigFolder) {
    TempDir dir;
    // An ordinary file as a parent makes creating a folder below it fail even for root, which
    // permission bits would not.
    testsupport::WriteFile(dir / "not-a-folder", "");
    struct Row {
        const char* name;
        std::string resources, want;
        bool defaultConfigDir = true;
    } rows[] = {
        {"writable prefix", dir / "share/tandrel-agent", dir / "share/tandrel-agent/../logs"},
        {"development build", dir / "DerivedData/share/tandrel-agent", dir / "config/logs"},
        {"cannot be created", dir / "not-a-folder/share/tandrel-agent", dir / "config/logs"},
        // Agents sharing one installation never share a log.
        {"writable prefix, another configuration folder", dir / "share/tandrel-agent", dir / "config/logs", false},
    };
    // share/tandrel-agent must exist, or the `..` in the first row's path could not be resolved on
    // disk.
    MakeDirectory(dir / "share");
    MakeDirectory(dir / "share/tandrel-agent");
    MakeDirectory(dir / "config");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ChooseLogDir(row.resources, dir / "config", row.defaultConfigDir), row.want);
        EXPECT_TRUE(DirectoryExists(row.want));
    }
    // Falling back must leave nothing behind: by the first row's rule, the development row's logs
    // would have gone here.
    EXPECT_FALSE(DirectoryExists(dir / "DerivedData/share/logs"));
}

TEST(LogDir, OnlyTheHomeFolderIsTheDefaultConfigurationFolder) {
    TempDir home;
    testsupport::ScopedEnv homeEnv("HOME", home.path().c_str());
    MakeDirectory(home / ".tandrel");
    // The link and its target differ as text, so comparing path strings alone would fail the check
    // on `link`.
    ASSERT_EQ(symlink((home / ".tandrel").c_str(), (home / "link").c_str()), 0);
    MakeDirectory(home / "other");
    EXPECT_TRUE(IsDefaultConfigDir(home / ".tandrel"));
    EXPECT_TRUE(IsDefaultConfigDir(home / "link"));
    EXPECT_FALSE(IsDefaultConfigDir(home / "other"));
    // The same folder that passed above stops being the default once HOME is taken away.
    testsupport::ScopedEnv noHome("HOME", nullptr);
    EXPECT_FALSE(IsDefaultConfigDir(home / ".tandrel"));
}

TEST(ChildOutput, LinesAreNormalisedInPlace) {
    // `keep` decides what happens to an unterminated last line: "a\r\nb\rc" becomes "a\nb\nc\n"
    // with it and "a\nb\n" without. \r\n counts as one line end and so does a lone \r.
    struct Row {
        std::string in;
        bool keep;
        std::string want;
    } rows[] = {
        {"a\nb\n", true, "a\nb\n"},     {"a\r\nb\rc", true, "a\nb\nc\n"}, {"a\r\nb\rc", false, "a\nb\n"},
        {"\n\nx", false, "\n\n"},       {"only", false, ""},              {"only", true, "only\n"},
        {"", true, ""},                 {"a\r\n\r\n", true, "a\n\n"},
    };
    for (const auto& row : rows) {
        // PrintToString escapes \r and \n, so rows that differ only in line ends can be told apart
        // in a failure.
        SCOPED_TRACE(testing::PrintToString(row.in));
        std::string text = row.in;
        NormalizeOutputLines(text, row.keep);
        EXPECT_EQ(text, row.want);
    }
}
