// Loading and saving agent-config.xml over a table of file variants.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cstdio>

#include <functional>
#include <stdexcept>

#include "core/config/AgentConfig.h"
#include "core/config/AppPaths.h"
#include "core/config/CheckServerUrl.h"
#include "core/settings/SettingsForm.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Builds a well-formed file around the part under test: agentInner goes inside <agent>, rest goes
// after <frameworks> as further children of the root. The server URL, start_on_launch and the two
// framework commands are the same for each caller, and the first row of the table below checks
// them.
std::string ConfigWith(const std::string& agentInner, const std::string& rest = "") {
    return "<?xml version=\"1.0\"?>\n<config>\n<master><url>http://ci.example:8080</url></master>\n"
           "<agent start_on_launch=\"true\">" +
           agentInner + "</agent>\n<frameworks><rspec_command>/usr/bin/rspec</rspec_command>"
                        "<pytest_command></pytest_command></frameworks>\n" +
           rest + "</config>\n";
}

// Gives each test its own empty configuration folder. The member order matters: env reads
// dir.path(), so dir must be built first, and on the way out the variable is restored before the
// folder is removed.
struct ConfigDirFixture : ::testing::Test {
    TempDir dir;
    ScopedEnv env{"TANDREL_AGENT_CONFIG_DIR", dir.path().c_str()};
    std::string path() const { return dir / "agent-config.xml"; }
};

}  // namespace

using AgentConfigTest = ConfigDirFixture;

// Each row overwrites the same file and loads it into a new AgentConfig. The rows share one
// folder, so anything a row makes the loader create, such as the results folder, is still there
// for the rows after it.
TEST_F(AgentConfigTest, FileVariantsLoadAsExpected) {
    struct Row {
        const char* name;
        std::string file;
        bool loads;
        // Gets the configuration folder as well, since some expected values are paths below it.
        std::function<void(const AgentConfig&, const std::string& configDir)> check;
    };
    const std::vector<Row> rows = {
        {"intervals clamped and digits after the number ignored",
         ConfigWith("<name>a1</name><idle_check_interval>0</idle_check_interval>"
                    "<build_check_interval>7x</build_check_interval>"),
         true,
         [](const AgentConfig& c, const std::string&) {
             // 0 is raised to the lower limit 1; the row with 45 further down shows the upper
             // limit 30.
             EXPECT_EQ(c.idle_check_interval, 1);
             // "7x" gives 7: reading stops at the first character that is not a digit.
             EXPECT_EQ(c.build_check_interval, 7);
             EXPECT_EQ(c.url, "http://ci.example:8080");
             EXPECT_TRUE(c.start_on_launch);
             EXPECT_EQ(c.rspec_command, "/usr/bin/rspec");
             EXPECT_EQ(c.pytest_command, "");
         }},
        {"immediate next test: missing is false, only true turns it on",
         ConfigWith("<name>a1</name>"), true,
         [](const AgentConfig& c, const std::string&) { EXPECT_FALSE(c.immediate_next_test); }},
        {"immediate next test true", ConfigWith("<name>a1</name><immediate_next_test>true</immediate_next_test>"),
         true, [](const AgentConfig& c, const std::string&) { EXPECT_TRUE(c.immediate_next_test); }},
        {"immediate next test other text",
         ConfigWith("<name>a1</name><immediate_next_test>yes</immediate_next_test>"), true,
         [](const AgentConfig& c, const std::string&) { EXPECT_FALSE(c.immediate_next_test); }},
        {"interval above 30", ConfigWith("<name>a1</name><idle_check_interval> 45</idle_check_interval>"), true,
         [](const AgentConfig& c, const std::string&) { EXPECT_EQ(c.idle_check_interval, 30); }},
        {"short results folder becomes the configuration's agent-test-results",
         ConfigWith("<name>a1</name><test_results_dir archive=\"1\">/t</test_results_dir>"), true,
         [](const AgentConfig& c, const std::string& dir) {
             // "/t" has two characters and counts as too short, so the loader falls back to a
             // folder of its own and creates it. The next row has "/tx", the shortest value shown
             // to be kept.
             EXPECT_EQ(c.test_results_dir, dir + "/agent-test-results");
             EXPECT_TRUE(DirectoryExists(c.test_results_dir));
             EXPECT_TRUE(c.archive);
         }},
        {"three-character results folder kept and not created",
         ConfigWith("<name>a1</name><test_results_dir archive=\"yes\">/tx</test_results_dir>"), true,
         [](const AgentConfig& c, const std::string&) {
             EXPECT_EQ(c.test_results_dir, "/tx");
             // Holds only on a machine that has no /tx of its own.
             EXPECT_FALSE(DirectoryExists("/tx"));
             EXPECT_FALSE(c.archive) << "only a number or exactly 'true' reads as true";
         }},
        {"empty and short execution path derived from PATH, empty temp folder is /tmp",
         ConfigWith("<name>a1</name><execution_path>:</execution_path><temp_directory></temp_directory>"), true,
         [](const AgentConfig& c, const std::string&) {
             // The single character ":" is not kept as a search path; the derived one has to name
             // /usr/local/bin.
             EXPECT_NE(c.execution_path.find("/usr/local/bin"), std::string::npos);
             EXPECT_EQ(c.temp_directory, "/tmp");
         }},
        {"browser without text, headless True is false",
         ConfigWith("<name>a1</name><browser headless=\"True\"></browser>"), true,
         [](const AgentConfig& c, const std::string&) {
             EXPECT_EQ(c.browser, "");
             // The comparison is case-sensitive: "True" is not "true".
             EXPECT_FALSE(c.headless);
         }},
        {"eight commands fill six rows with the strict flag rules",
         ConfigWith("<name>a1</name>",
                    "<build>"
                    "<command app_name=\"- All Apps -\">git pull</command>"
                    "<command app_name=\"Shop\" enabled=\"True\" run_in_background=\"true\">b</command>"
                    "<command app_name=\"\" run_before_each_test_script=\"1\">c</command>"
                    "<command app_name=\"X\" enabled=\"false\"></command>"
                    "<command>e</command><command>f</command><command>g</command><command>h</command>"
                    "</build>"),
         true,
         [](const AgentConfig& c, const std::string&) {
             // An ASSERT, because the lines below index into the vector. Of the eight commands a
             // to h only the first six positions are kept, so index 5 is "f", and "g" and "h" are
             // dropped.
             ASSERT_EQ(c.pre_build_commands.size(), 6u);
             // The label "- All Apps -" is stored as an empty application name.
             EXPECT_EQ(c.pre_build_commands[0].app_name, "");
             EXPECT_EQ(c.pre_build_commands[0].command, "git pull");
             EXPECT_TRUE(c.pre_build_commands[0].enabled);
             EXPECT_EQ(c.pre_build_commands[1].app_name, "Shop");
             EXPECT_FALSE(c.pre_build_commands[1].enabled) << "only exactly 'true' enables";
             EXPECT_TRUE(c.pre_build_commands[1].run_in_background);
             // "1" does not turn a command flag on, although archive="1" on the results folder
             // does. The two kinds of flag follow different rules.
             EXPECT_FALSE(c.pre_build_commands[2].run_before_each_test_script);
             // An element without content leaves its row at the defaults.
             EXPECT_EQ(c.pre_build_commands[3].app_name, "");
             // The file has app_name "X" and enabled "false" here, but the element has no text, so
             // neither attribute is taken over.
             EXPECT_TRUE(c.pre_build_commands[3].enabled);
             EXPECT_EQ(c.pre_build_commands[5].command, "f");
         }},
        {"environment entries in file order, missing value empty",
         ConfigWith("<name>a1</name>", "<environment_variables><entry app_name=\"Shop\" name=\"TOKEN\"/>"
                                       "<entry app_name=\"Shop\" name=\"B\" value=\"2\"/>"
                                       "<entry app_name=\"Blog\" name=\"C\" value=\"3\"/></environment_variables>"),
         true,
         [](const AgentConfig& c, const std::string&) {
             ASSERT_EQ(c.environment_variables.size(), 3u);
             EXPECT_EQ(c.environment_variables[0].value, "");
             // Positions count from 0 in file order, so the third entry has 2.
             EXPECT_EQ(c.environment_variables[2].position, 2);
             // Shop has two entries but is listed once, at the place where it first appears.
             EXPECT_EQ(c.ApplicationNames(), (std::vector<std::string>{"Shop", "Blog"}));
         }},
        {"placeholder agent name replaced by this machine's address",
         ConfigWith("<name>TandrelAgent01</name>"), true,
         [](const AgentConfig& c, const std::string&) { EXPECT_EQ(c.name, GetMachineIPv4Address()); }},
        {"malformed file keeps defaults", "<config><agent>", false,
         [](const AgentConfig& c, const std::string&) {
             // A failed load must leave usable settings behind, not half of the file: default URL,
             // default interval, and the machine's address as the name.
             EXPECT_EQ(c.url, DefaultServerUrl);
             EXPECT_EQ(c.idle_check_interval, 15);
             EXPECT_EQ(c.name, GetMachineIPv4Address());
         }},
        {"empty file fails", "", false, [](const AgentConfig&, const std::string&) {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(path(), row.file);
        AgentConfig config;
        // Started after the settings object exists and ended by Text() before the row's check, so
        // failures reported by the check reach the real stdout.
        testsupport::CaptureStdout out;
        EXPECT_EQ(config.Load(), row.loads);
        std::string printed = out.Text();
        // Compared in full, so a failing load may print this one line and nothing else. What a
        // successful load prints is not checked.
        if (!row.loads) EXPECT_EQ(printed, "Could Not Load XML Document : " + path() + "\n");
        row.check(config, dir.path());
    }
}

// A typo in a hand-edited file is reported where it is, not where the reader noticed it, and the
// file is not touched: loading never writes, and a save after a failed load keeps a copy first.
TEST_F(AgentConfigTest, BrokenFileNamesTheLineOfTheMistakeAndIsKept) {
    // The rows below are this sample with one place altered, so their line and column numbers
    // depend on its layout. Moving lines in the sample means updating them.
    const std::string sample = ReadFile(std::string(TANDREL_SOURCE_DIR) + "/resources/sample-config-mac.xml");
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = sample;
        const size_t at = text.find(from);
        // Fails when the sample no longer has the text, or could not be read and came back empty.
        // The replace below then throws std::out_of_range, since npos is no valid position.
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    struct Row {
        const char* name;
        std::string file;
        int line;
        // Counted from 1, in characters and not bytes. In the Zürich row <agent> takes 7 columns,
        // <name> 6 and the name 6, so </nme> starts at column 20; counting the two UTF-8 bytes of
        // ü would give 21.
        int column;
        std::vector<std::string> says;
    };
    const std::vector<Row> rows = {
        {"mismatched closing tag", replaced("</master>", "</mastr>"), 5, 5,
         {"</mastr>", "</master>", "opened on line 3"}},
        {"closing tag missing at the end", replaced("</config>", ""), 27, 1, {"</config>", "end of the file"}},
        {"attribute value not closed", replaced("headless=\"false\"", "headless=\"false"), 11, 18,
         {"attribute headless"}},
        {"interval not a number", replaced(">5</build", ">soon</build"), 10, 9,
         {"element agent/build_check_interval \"soon\" is not a number", "1 to 30"}},
        {"interval out of range", replaced(">15</idle", ">99999999999</idle"), 9, 9, {"out of range"}},
        {"URL without a scheme", replaced("http://localhost:3618", "localhost:3618"), 4, 9,
         {"element master/url \"localhost:3618\"", "http://"}},
        {"URL with a typo in the scheme", replaced("http://localhost:3618", "ftp//nonsense"), 4, 9, {"ftp//nonsense"}},
        {"empty file", "", 1, 1, {"empty file"}},
        {"only blank lines", "\n\n  \n", 1, 1, {"empty file"}},
        {"non-ASCII before the mistake counts as one column",
         "<config>\n<agent><name>Zürich</nme></agent></config>\n", 2, 20, {"</nme>", "</name>"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(path(), row.file);
        AgentConfig config;
        // Declared outside the block so the result outlives the capture. The block ends the
        // capture before the checks, and their failure messages stay visible.
        bool loaded = true;
        {
            testsupport::CaptureStdout quiet;
            loaded = config.Load();
        }
        EXPECT_FALSE(loaded);
        EXPECT_EQ(config.LoadErrorLine(), row.line) << config.LoadError();
        EXPECT_EQ(config.LoadErrorColumn(), row.column) << config.LoadError();
        const std::string where = "line " + std::to_string(row.line) + ", column " + std::to_string(row.column) + ": ";
        // rfind with start 0 can match only at the very beginning, so this tests that the message
        // starts with the position.
        EXPECT_EQ(config.LoadError().rfind(where, 0), 0u) << config.LoadError();
        for (const auto& s : row.says) EXPECT_NE(config.LoadError().find(s), std::string::npos) << config.LoadError();
        // The defaults a fresh agent would have, with a Settings page that can be applied.
        EXPECT_EQ(config.url, DefaultServerUrl);
        EXPECT_EQ(config.build_check_interval, 5);
        EXPECT_EQ(config.pre_build_commands.size(), 6u);
        // The default path is filled in although the folder must not be created, unlike a
        // successful load, which creates it.
        EXPECT_EQ(config.test_results_dir, dir / "agent-test-results");
        EXPECT_FALSE(DirectoryExists(config.test_results_dir)) << "a failed load created a folder";
        EXPECT_EQ(ReadFile(path()), row.file) << "loading wrote to the file";

        // Applying settings then replaces the file, but only after a byte-identical copy.
        config.url = "http://fixed.example:1";
        {
            testsupport::CaptureStdout quiet;
            config.Save();
        }
        // An empty path means no copy was made, and the lines below would then read a file without
        // a name.
        ASSERT_FALSE(config.BackupPath().empty());
        // Only the prefix is fixed; the rest of the name differs from copy to copy.
        EXPECT_EQ(config.BackupPath().rfind(path() + ".bak-", 0), 0u) << config.BackupPath();
        EXPECT_EQ(ReadFile(config.BackupPath()), row.file);
        struct stat st;
        ASSERT_EQ(stat(config.BackupPath().c_str(), &st), 0);
        // The mask removes the file type bits that st_mode also holds. The copy must be readable
        // and writable by its owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // A separate object reads the file back, so the checks see what was written and not what
        // config still holds in memory.
        AgentConfig again;
        EXPECT_TRUE(again.Load()) << again.LoadError();
        EXPECT_EQ(again.url, "http://fixed.example:1");
        // The file is the agent's own now: a second save needs no second copy.
        again.Save();
        // This object loaded without an error, so its save has nothing to preserve.
        EXPECT_EQ(again.BackupPath(), "");
        config.Save();
        // The failed load counts only until the first save. The second one makes no copy and also
        // clears the path reported before.
        EXPECT_EQ(config.BackupPath(), "");
        ::unlink(path().c_str());
        std::remove((path() + ".bak-").c_str());
    }
}

// The passes take far less than a second, so a name built from the time in seconds alone would
// repeat and a later copy would replace an earlier one.
TEST_F(AgentConfigTest, TwoBackupsInOneSecondGetDifferentNames) {
    std::vector<std::string> copies;
    for (int i = 0; i < 3; ++i) {
        // An unclosed root makes each load fail, which is what makes the save keep a copy. The
        // number makes each content different, so a copy can be told from the one before it.
        WriteFile(path(), "<config>" + std::to_string(i));
        AgentConfig config;
        testsupport::CaptureStdout quiet;
        EXPECT_FALSE(config.Load());
        config.Save();
        copies.push_back(config.BackupPath());
        EXPECT_EQ(ReadFile(copies.back()), "<config>" + std::to_string(i));
    }
    EXPECT_NE(copies[0], copies[1]);
    EXPECT_NE(copies[1], copies[2]);
}

// CheckServerUrl returns an empty string for a URL it accepts and the reason otherwise. The table
// covers a scheme in capitals, an IPv6 host in brackets, a missing host, blanks in host or path,
// and ports just outside 1 to 65535.
TEST(ServerUrl, OnlyHttpOrHttpsWithAHostIsAServerUrl) {
    const std::pair<const char*, bool> rows[] = {
        {"http://localhost:3618", true},   {"https://ci.example/tandrel", true}, {"HTTP://CI.EXAMPLE", true},
        {"http://[::1]:8080/", true},       {"http://10.0.0.1", true},            {"localhost:3618", false},
        {"ftp//nonsense", false},           {"ftp://ci.example", false},          {"http://", false},
        {"http:///path", false},            {"http://host:port", false},          {"http://host:0", false},
        {"http://host:65536", false},       {"http://ho st", false},              {"http://host/a b", false},
        {"", false},
    };
    for (const auto& [url, ok] : rows) EXPECT_EQ(CheckServerUrl(url).empty(), ok) << url << ": " << CheckServerUrl(url);
}

TEST_F(AgentConfigTest, UnreadableFileSaysWhy) {
    WriteFile(path(), "<config><agent></config>");
    AgentConfig config;
    EXPECT_FALSE(config.Load());
    // The whole message is compared here, not fragments. <config> and <agent> take 8 and 7
    // characters, so the wrong closing tag starts at column 16.
    EXPECT_EQ(config.LoadError(),
              "line 1, column 16: cannot read it as XML: </config> where </agent> was expected (the element opened "
              "on line 1)");
    WriteFile(path(), ConfigWith("<name>a</name>"));
    // The same object loads again: a successful load has to clear the error text and line left by
    // the failed one.
    EXPECT_TRUE(config.Load());
    EXPECT_EQ(config.LoadError(), "");
    EXPECT_EQ(config.LoadErrorLine(), 0);
}

// The fixture's folder starts empty. Having no file is not an error: Load creates one, returns
// true and leaves the settings at 15 and six command rows.
TEST_F(AgentConfigTest, MissingFileIsCreatedFromTheSample) {
    AgentConfig config;
    EXPECT_TRUE(config.Load());
    EXPECT_TRUE(FileExists(path()));
    EXPECT_EQ(config.idle_check_interval, 15);
    EXPECT_EQ(config.pre_build_commands.size(), 6u);
}

// The input has two elements the agent does not know, one under the root and one under <agent>,
// and no <master>. Saving must change the known parts in place and leave the rest alone.
TEST_F(AgentConfigTest, SaveKeepsUnknownElementsAndWritesOwnerOnly) {
    WriteFile(path(), "<config><custom keep=\"1\">hello</custom>"
                      "<agent><name>a</name><x-extra/><idle_check_interval>5</idle_check_interval>"
                      "<build_check_interval>5</build_check_interval><test_results_dir>/tmp/r</test_results_dir>"
                      "<execution_path>/bin:/usr/bin</execution_path></agent>"
                      "<frameworks><rspec_command/></frameworks><build><command app_name=\"- All Apps -\">ls</command>"
                      "</build><environment_variables/></config>");
    AgentConfig config;
    ASSERT_TRUE(config.Load());
    // The value has an ampersand to test escaping, and the position 7 is wrong on purpose: the
    // list has one entry.
    config.environment_variables.push_back({"Shop", "TOKEN", "s3cr&t", 7});
    config.Save();
    std::string saved = ReadFile(path());
    EXPECT_NE(saved.find("<custom keep=\"1\">hello</custom>"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<x-extra/>"), std::string::npos);
    // An element that had one attribute is written with the full set. The name "- All Apps -" was
    // loaded as empty and is saved as empty.
    EXPECT_NE(saved.find("<command app_name=\"\" category=\"Command\" enabled=\"true\" run_in_background=\"false\" "
                         "run_before_each_test_script=\"false\" position=\"0\">ls</command>"),
              std::string::npos)
        << saved;
    // The ampersand is escaped, and the position is the entry's place in the list, 0, not the 7 it
    // was given.
    EXPECT_NE(saved.find("<entry app_name=\"Shop\" name=\"TOKEN\" value=\"s3cr&amp;t\" position=\"0\"/>"),
              std::string::npos);
    // The master element did not exist: created at the end of the root.
    EXPECT_LT(saved.find("<environment_variables>"), saved.find("<master>"));
    EXPECT_NE(saved.find("<url>" + std::string(DefaultServerUrl) + "</url>"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    // The file was created by WriteFile with ordinary permissions, so the save itself must narrow
    // them to the owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    AgentConfig again;
    ASSERT_TRUE(again.Load());
    ASSERT_EQ(again.environment_variables.size(), 1u);
    EXPECT_EQ(again.environment_variables[0].value, "s3cr&t");
    // The file has a single command; loading fills the list up to six rows again.
    EXPECT_EQ(again.pre_build_commands.size(), 6u);
}

TEST_F(AgentConfigTest, SaveAfterFailedLoadWritesACompleteFile) {
    WriteFile(path(), "not xml");
    AgentConfig config;
    EXPECT_FALSE(config.Load());
    config.url = "http://s";
    // Starts after Load, so the message of the failed load is not part of the text compared below.
    testsupport::CaptureStdout out;
    config.Save();
    // Save prints two lines: where the copy went, then a note about the document. BackupPath still
    // holds the name after the save, so the expected text can be built from it.
    EXPECT_EQ(out.Text(), "Kept the previous configuration file as " + config.BackupPath() + "\nthe document is empty\n");
    AgentConfig again;
    EXPECT_TRUE(again.Load());
    EXPECT_EQ(again.url, "http://s");
}

// Files the parser accepts must come back from a save as a file it accepts again, with the same
// settings (inputs found by fuzzing the loader; see tests/fuzz).
TEST_F(AgentConfigTest, SavedFileLoadsAgainWithTheSameSettings) {
    struct Row {
        const char* name;
        std::string file;
    };
    const Row rows[] = {
        {"stray text after the root element", ConfigWith("<name>a</name>") + "stray text</build>\n"},
        {"stray text before the root element", "stray <config><agent><name>b</name></agent></config>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(path(), row.file);
        AgentConfig config;
        // Text outside the root element is accepted by the loader, so these rows test the
        // successful path and no copy is involved.
        ASSERT_TRUE(config.Load());
        config.Save();
        AgentConfig again;
        ASSERT_TRUE(again.Load()) << ReadFile(path());
        EXPECT_EQ(again.name, config.name);
        EXPECT_EQ(again.url, config.url);
        // The second row has no execution path in its file, so this also compares a value the
        // loader had to supply itself.
        EXPECT_EQ(again.execution_path, config.execution_path);
    }
}

// Off unless the file says "true"; a save writes the element only when it is on or was already
// there, so the files of agents that never heard of it stay as they were.
TEST_F(AgentConfigTest, VirtualDisplayLoadsAndSavesOnlyWhereNeeded) {
    struct Row {
        const char* name;
        const char* element;  // inside <agent>, empty: none
        bool loaded;
    };
    const Row rows[] = {
        {"missing", "", false},
        {"true", "<virtual_display>true</virtual_display>", true},
        {"true with blanks around", "<virtual_display>\n  true \n</virtual_display>", true},
        {"empty", "<virtual_display/>", false},
        {"false", "<virtual_display>false</virtual_display>", false},
        {"other text", "<virtual_display>yes</virtual_display>", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The status address follows the element under test, so the save can be checked for
        // leaving a neighbour alone.
        WriteFile(path(), ConfigWith(std::string("<name>a1</name>") + row.element +
                                     "<status_address>127.0.0.1:9464</status_address>"));
        AgentConfig config;
        ASSERT_TRUE(config.Load());
        EXPECT_EQ(config.virtual_display, row.loaded);
        config.Save();
        const std::string saved = ReadFile(path());
        // An element that was in the file stays there even when it reads as false, as in the rows
        // "empty", "false" and "other text". Only the row "missing" expects none after the save.
        const bool hadElement = *row.element != '\0';
        EXPECT_EQ(saved.find("virtual_display") != std::string::npos, hadElement) << saved;
        EXPECT_NE(saved.find("<status_address>127.0.0.1:9464</status_address>"), std::string::npos) << saved;
        AgentConfig again;
        ASSERT_TRUE(again.Load());
        EXPECT_EQ(again.virtual_display, row.loaded);

        // Turned on and off again: written as set, and kept as "false" once it is in the file.
        for (bool value : {true, false}) {
            // True comes first on purpose: in the row "missing" that pass adds the element, so the
            // pass with false finds it and has to write "false" instead of leaving it out.
            again.virtual_display = value;
            again.Save();
            const std::string text = ReadFile(path());
            EXPECT_NE(text.find(std::string("<virtual_display>") + (value ? "true" : "false") + "</virtual_display>"),
                      std::string::npos)
                << text;
            // A new object for each pass, so the value compared comes from the file and not from
            // the one just set.
            AgentConfig reloaded;
            ASSERT_TRUE(reloaded.Load());
            EXPECT_EQ(reloaded.virtual_display, value);
            EXPECT_EQ(reloaded.name, "a1");
            EXPECT_EQ(reloaded.status_address, "127.0.0.1:9464");
        }
    }
}

TEST(ConfigDir, EnvironmentFolderMustExistElseHomeTandrelIsCreated) {
    TempDir home;
    // Moves the fallback folder into a temporary one, so the .tandrel created below never lands in
    // the real home. It is declared after home and so is undone before that folder is removed.
    ScopedEnv h("HOME", home.path().c_str());
    {
        ScopedEnv e("TANDREL_AGENT_CONFIG_DIR", (home / "missing").c_str());
        // A folder named by the variable but not present is neither used nor created; the fallback
        // under HOME is created instead.
        EXPECT_EQ(GetConfigDir(), home / ".tandrel");
        EXPECT_TRUE(DirectoryExists(home / ".tandrel"));
        EXPECT_FALSE(DirectoryExists(home / "missing"));
    }
    {
        ScopedEnv e("TANDREL_AGENT_CONFIG_DIR", home.path().c_str());
        // An existing folder is returned as it was given, with nothing appended.
        EXPECT_EQ(GetConfigDir(), home.path());
    }
}

// <master><ca_file>, <client_cert>, <client_key>: missing means the system store and no client
// certificate; a save (the Settings page's Apply included) keeps them and adds none that were not there.
TEST_F(AgentConfigTest, PrivateTlsFilesAreReadAndSurviveAnApply) {
    struct Row {
        const char* name;
        std::string master;
        // What both the first load and the load after the apply must give.
        TlsSettings want;
    };
    const Row rows[] = {
        {"none", "", {}},
        {"all three, blanks and line breaks around the paths dropped",
         "<ca_file>\n  /etc/agent/ca.pem\n</ca_file><client_cert> /etc/agent/me.pem</client_cert>"
         "<client_key>/etc/agent/me key.pem\t</client_key>",
         {"/etc/agent/ca.pem", "/etc/agent/me.pem", "/etc/agent/me key.pem"}},
        {"only a CA", "<ca_file>/ca.pem</ca_file>", {"/ca.pem", "", ""}},
        {"empty elements are the default", "<ca_file/><client_cert>  </client_cert>", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(path(), "<config><master><url>https://ci.example:8443</url>" + row.master +
                              "</master><agent><name>a</name></agent><custom>kept</custom></config>");
        AgentConfig config;
        ASSERT_TRUE(config.Load());
        EXPECT_EQ(config.tls.ca_file, row.want.ca_file);
        EXPECT_EQ(config.tls.client_cert, row.want.client_cert);
        // Only blanks at the ends are dropped: "me key.pem" keeps the one inside its name, while
        // the tab after it goes.
        EXPECT_EQ(config.tls.client_key, row.want.client_key);

        // What the Settings page's Apply does: the form's fields into the settings, then a save.
        SettingsForm form;
        // The form is given no TLS paths. Those in config come from the file and must get through
        // the apply and the save unchanged.
        form.url = "https://other.example:9443";
        form.agentName = "b";
        form.testResultsDir = "/tmp/r";
        ApplySettingsForm(form, config);
        config.Save();
        const std::string saved = ReadFile(path());
        // Without TLS elements in the input, the save must not add an empty <ca_file>.
        if (row.master.empty()) EXPECT_EQ(saved.find("<ca_file"), std::string::npos) << saved;
        EXPECT_NE(saved.find("<custom>kept</custom>"), std::string::npos) << saved;

        AgentConfig again;
        ASSERT_TRUE(again.Load()) << saved;
        EXPECT_EQ(again.url, "https://other.example:9443");
        // Compares the three paths as one value. The URL above did change, which shows the file
        // was really rewritten.
        EXPECT_TRUE(again.tls == row.want) << saved;
    }
}

TEST_F(AgentConfigTest, PrivateTlsFilesSetOrClearedAreSavedInsideMaster) {
    WriteFile(path(), ConfigWith("<name>a</name>"));
    AgentConfig config;
    ASSERT_TRUE(config.Load());
    // In the order CA file, client certificate, client key.
    config.tls = {"/p/ca.pem", "/p/me.pem", "/p/me.key"};
    config.Save();
    // Parsed directly and not through AgentConfig, because a loader that looked in the same wrong
    // place as the save would hide a misplaced element.
    tinyxml2::XMLDocument saved;
    ASSERT_EQ(saved.LoadFile(path().c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* master = saved.RootElement()->FirstChildElement("master");
    ASSERT_NE(master, nullptr);
    // Only the first pair spells out its type: the element type of the list is deduced from it,
    // and the other two are converted.
    for (const auto& [element, value] : {std::pair<const char*, const char*>{"ca_file", "/p/ca.pem"},
                                         {"client_cert", "/p/me.pem"},
                                         {"client_key", "/p/me.key"}}) {
        const tinyxml2::XMLElement* e = master->FirstChildElement(element);
        // Must stop the test here, since the next line dereferences the pointer.
        ASSERT_NE(e, nullptr) << element;
        EXPECT_STREQ(e->GetText(), value);
    }

    // Cleared: back to the system store, and the next load says so.
    AgentConfig again;
    ASSERT_TRUE(again.Load());
    EXPECT_TRUE(again.tls == config.tls);
    // Assigning an empty value resets all three paths at once.
    again.tls = {};
    again.Save();
    AgentConfig third;
    ASSERT_TRUE(third.Load()) << ReadFile(path());
    // Checked through a new load, so it does not matter whether the save removes the elements or
    // leaves them empty: both read as no setting.
    EXPECT_TRUE(third.tls.Empty()) << ReadFile(path());
}
