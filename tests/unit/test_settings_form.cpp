// The Settings page's Apply rules: what is refused and with which words, how the results folder
// and the agent name are cleaned, and how the typed values land in the settings.
#include <gtest/gtest.h>
#include <wx/filefn.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config/AppPaths.h"
#include "core/settings/SettingsForm.h"
#include "support/TestSupport.h"

namespace {

const std::string kUrlEmpty = "Tandrel Server URL cannot be empty.";
// Expected for whatever lacks one of the two prefixes, so "localhost:3618" and "ftp//nonsense" get
// the same reason.
const std::string kNoScheme = "it does not start with http:// or https://";
std::string UrlBad(const std::string& url, const std::string& why) {
    return "Tandrel Server URL \"" + url + "\" cannot be used: " + why + ".";
}
const std::string kNameEmpty = "Agent Name cannot be empty.";
const std::string kResultsEmpty = "Test results directory cannot be empty.";

std::string ParentMissing(const std::string& parent) {
    return "Test results' parent directory in setting '" + parent + "' does not exist!";
}

// Asked at run time because relative results folders resolve against the folder the test program
// was started in.
std::string Cwd() { return wxGetCwd().utf8_string(); }

// Each row gives the three typed fields, the messages expected in field order (URL, name, results
// folder) and the corrected folder. The two outcomes are independent: a folder can be corrected
// and still be refused, as when missing + "/x/../res/" becomes missing + "/res" but its parent
// does not exist. The results folder itself may be absent; just its parent has to be there.
TEST(CheckSettingsForm, Table) {
    testsupport::TempDir home;
    testsupport::TempDir work;
    // "~" expands through HOME, so it is pointed at a temporary folder that exists; "~/x/" then
    // has a real parent.
    testsupport::ScopedEnv homeEnv("HOME", home.path().c_str());
    testsupport::ScopedEnv dirEnv("TANDREL_FORM_TEST_DIR", work.path().c_str());
    const std::string missing = work / "missing";
    // The parent needed by the "dots resolved" row. The folder "a" is not created, so
    // "a/../b/./res" has to resolve to "b/res" without "a" being there.
    ASSERT_TRUE(MakeDirectory(work / "b"));

    struct Case {
        const char* name;
        std::string url, agent, results;
        std::vector<std::string> messages;
        // Empty means the field stays as typed; otherwise it holds the text to put there instead.
        // "res/ \t" is corrected to "res", but "res  " with blanks alone is left as it is.
        std::optional<std::string> corrected;
    };
    const std::vector<Case> cases = {
        {"all three empty: three messages in field order",
         "",
         "",
         "",
         {kUrlEmpty, kNameEmpty, kResultsEmpty},
         {}},
        // Blanks around a pasted URL are no part of it: blanks alone are no URL at all.
        {"url of spaces is an empty url", "   ", "agent", work.path(), {kUrlEmpty}, {}},
        {"blanks before a good url pass", "  http://ci:3618/", "agent", work.path(), {}, {}},
        {"a line break inside a url is named as a control character", "http://ci\n:3618/", "agent", work.path(),
         {"Tandrel Server URL contains the control character LF (0x0A) at position 10; such characters cannot be "
          "saved. Remove it and try again."},
         {}},
        {"url without a scheme", "localhost:3618", "agent", work.path(), {UrlBad("localhost:3618", kNoScheme)}, {}},
        {"url with a typo in the scheme", "ftp//nonsense", "agent", work.path(), {UrlBad("ftp//nonsense", kNoScheme)},
         {}},
        {"url without a host", "https://", "agent", work.path(),
         {UrlBad("https://", "it has no host name after the scheme")}, {}},
        {"trailing blanks after a good url pass", "http://ci:3618/ ", "agent", work.path(), {}, {}},
        {"agent name of spaces passes", "http://ci", "  ", work.path(), {}, {}},
        {"only the url empty", "", "agent", work.path(), {kUrlEmpty}, {}},
        {"results folder of spaces is not empty, and becomes the current folder",
         "http://ci",
         "a",
         "   ",
         {},
         Cwd() + "/"},
        {"tilde, folder and trailing slash: under home, slash gone", "http://ci", "a", "~/x/", {}, home / "x"},
        {"bare tilde is the home folder", "http://ci", "a", "~", {}, home.path()},
        {"trailing backslash cut", "http://ci", "a", work / "res\\", {}, work / "res"},
        {"only one trailing separator is cut, so the folder itself must exist",
         "http://ci",
         "a",
         work / "res//",
         {ParentMissing(work / "res")},
         work / "res/"},
        {"trailing blanks then slash", "http://ci", "a", work / "res/ \t", {}, work / "res"},
        {"trailing blanks alone leave the field as typed", "http://ci", "a", work / "res  ", {}, {}},
        {"already normal: field untouched", "http://ci", "a", work / "res", {}, {}},
        {"dots resolved", "http://ci", "a", work / "a/../b/./res", {}, work / "b/res"},
        {"environment variable expanded", "http://ci", "a", "$TANDREL_FORM_TEST_DIR/res", {}, work / "res"},
        {"relative path made absolute against the current folder",
         "http://ci",
         "a",
         "results-here",
         {},
         Cwd() + "/results-here"},
        {"folder right under the root is accepted", "http://ci", "a", "/tandrel-results", {}, {}},
        {"parent missing: exact message", "http://ci", "a", missing + "/res", {ParentMissing(missing)}, {}},
        {"parent missing after normalising: message names the normalised parent",
         "http://ci",
         "a",
         missing + "/x/../res/",
         {ParentMissing(missing)},
         missing + "/res"},
        {"empty name and missing parent: name message first",
         "http://ci",
         "",
         missing + "/res",
         {kNameEmpty, ParentMissing(missing)},
         {}},
        {"a file is not a parent folder", "http://ci", "a", "/etc/passwd/res", {ParentMissing("/etc/passwd")}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsCheck check = CheckSettingsForm(c.url, c.agent, c.results);
        EXPECT_EQ(check.messages, c.messages);
        EXPECT_EQ(check.correctedResultsDir, c.corrected);
    }
}

// The last message gets its line break too, so the breaks end lines and do not separate them; an
// empty list gives an empty text.
TEST(JoinMessages, EachMessageEndsWithALineBreak) {
    EXPECT_EQ(JoinMessages({}), "");
    EXPECT_EQ(JoinMessages({kUrlEmpty}), kUrlEmpty + "\n");
    EXPECT_EQ(JoinMessages({kUrlEmpty, kNameEmpty, kResultsEmpty}),
              kUrlEmpty + "\n" + kNameEmpty + "\n" + kResultsEmpty + "\n");
}

// Two steps show here. The ends lose all white space, line breaks included, so "name \r\n" becomes
// "name". Inside, blanks and tabs alone are removed: "my agent\t1 " becomes "myagent1", but an
// inner line break stays. A name of nothing but blanks comes out empty.
TEST(CleanAgentName, Table) {
    struct Case {
        const char* typed;
        const char* want;
    };
    const Case cases[] = {
        {"my agent\t1 ", "myagent1"},
        {"  lab-mac-01", "lab-mac-01"},
        {"name \r\n", "name"},
        {"line\nbreak", "line\nbreak"},  // only blanks and tabs go from the inside
        {" \t ", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("typed \"") + c.typed + "\"");
        EXPECT_EQ(CleanAgentName(c.typed), c.want);
    }
}

// Cells arrive with a leading blank, as in " shop", and are trimmed at both ends; blanks inside a
// value stay, so " a b \n" gives "a b". A row whose application or variable name is blank is
// dropped, whereas a blank value is kept as empty. Duplicates are not merged.
TEST(EnvironmentEntriesFromRows, Table) {
    struct Case {
        const char* name;
        std::vector<EnvRowCells> rows;
        // In the order application, variable name, value, position. The position is the index of
        // the input row, not of the surviving entry: when row 0 is dropped, the entry from row 1
        // keeps position 1.
        std::vector<std::tuple<std::string, std::string, std::string, int>> want;
    };
    const std::vector<Case> cases = {
        {"stored leading blank removed",
         {{" shop", " BASE_URL", " http://x"}},
         {{"shop", "BASE_URL", "http://x", 0}}},
        {"value typed with leading spaces loses them",
         {{" shop", " TOKEN", "    abc"}},
         {{"shop", "TOKEN", "abc", 0}}},
        {"trailing white space removed from every cell",
         {{" shop \t", " TOKEN ", " a b \n"}},
         {{"shop", "TOKEN", "a b", 0}}},
        {"empty value kept", {{" shop", " EMPTY", " "}}, {{"shop", "EMPTY", "", 0}}},
        {"application of spaces dropped, its index still counted",
         {{"    ", " A", " 1"}, {" shop", " B", " 2"}},
         {{"shop", "B", "2", 1}}},
        {"variable name of spaces dropped",
         {{" shop", "   ", " 1"}, {" shop", " C", " 3"}},
         {{"shop", "C", "3", 1}}},
        {"duplicates kept in row order",
         {{" shop", " A", " first"}, {" shop", " A", " second"}},
         {{"shop", "A", "first", 0}, {"shop", "A", "second", 1}}},
        {"no rows", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<EnvVarEntry> entries = EnvironmentEntriesFromRows(c.rows);
        // Has to stop the test on a mismatch, since the loop below uses the index of one list on
        // the other.
        ASSERT_EQ(entries.size(), c.want.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE("entry " + std::to_string(i));
            EXPECT_EQ(entries[i].app_name, std::get<0>(c.want[i]));
            EXPECT_EQ(entries[i].name, std::get<1>(c.want[i]));
            EXPECT_EQ(entries[i].value, std::get<2>(c.want[i]));
            EXPECT_EQ(entries[i].position, std::get<3>(c.want[i]));
        }
    }
}

// A form with stray white space in many fields, so that each clean-up in Apply leaves a visible
// trace. The blank URL would be refused by CheckSettingsForm; Apply does not check again and
// simply stores it trimmed, as an empty text.
SettingsForm TypedForm() {
    SettingsForm form;
    form.url = "   ";
    form.agentName = "my agent\t1 ";
    form.startOnLaunch = true;
    form.buildCheckInterval = 3;
    form.idleCheckInterval = 30;
    form.testResultsDir = "/var/results \n";
    form.archive = false;
    form.executionPath = "/opt/bin:/usr/bin\n";
    form.rspecCommand = "/usr/bin/rspec ";
    form.cucumberCommand = "/usr/bin/cucumber";
    form.mochaJsCommand = "";
    form.pytestCommand = "/usr/bin/pytest\t";
    form.npxCommand = "/usr/bin/npx ";
    // Each row holds the selected item's index, its label, the command, and the flags enabled, in
    // background and before each test script. Index 0 is the entry for all applications and -1
    // means nothing is selected; both must end as an empty application name, so the label " - All
    // Apps - " is never stored.
    form.commands = {
        {0, " - All Apps - ", "git pull ", true, false, true},
        {2, "shop", "pkill -f chromedriver", false, true, false},
        {-1, "", "", false, false, false},
        {1, "blog", "make seed", true, true, true},
        {0, " - All Apps - ", "", false, false, false},
        {0, " - All Apps - ", "echo six", true, false, false},
    };
    form.envRows = {{" blog", " TOKEN", " abc"}};
    form.headless = true;
    form.tempDirectory = "/tmp/agent temp ";
    return form;
}

TEST(ApplySettingsForm, WritesEveryFieldWithItsCleanUp) {
    AgentSettings settings;
    settings.browser = "firefox";  // written at the click, never by Apply
    // Nine old commands against six in the form: Apply must replace the list, and a leftover or an
    // appended row would show in the size check below.
    settings.pre_build_commands.resize(9);
    ApplySettingsForm(TypedForm(), settings);

    EXPECT_EQ(settings.url, "");
    EXPECT_EQ(settings.name, "myagent1");
    EXPECT_TRUE(settings.start_on_launch);
    EXPECT_EQ(settings.build_check_interval, 3);
    EXPECT_EQ(settings.idle_check_interval, 30);
    EXPECT_EQ(settings.test_results_dir, "/var/results");
    EXPECT_FALSE(settings.archive);
    EXPECT_EQ(settings.execution_path, "/opt/bin:/usr/bin");
    EXPECT_EQ(settings.rspec_command, "/usr/bin/rspec");
    EXPECT_EQ(settings.cucumber_command, "/usr/bin/cucumber");
    EXPECT_EQ(settings.mocha_js_command, "");
    EXPECT_EQ(settings.pytest_command, "/usr/bin/pytest");
    EXPECT_EQ(settings.npx_command, "/usr/bin/npx");
    EXPECT_TRUE(settings.headless);
    // The trailing blank stays, unlike in the command fields, because a folder name may end with
    // one.
    EXPECT_EQ(settings.temp_directory, "/tmp/agent temp ");  // as typed
    EXPECT_EQ(settings.browser, "firefox");
    ASSERT_EQ(settings.environment_variables.size(), 1u);
    EXPECT_EQ(settings.environment_variables[0].app_name, "blog");
    EXPECT_EQ(settings.environment_variables[0].value, "abc");

    struct Want {
        const char* app;
        const char* command;
        bool enabled, background, beforeEach;
    };
    const Want want[] = {
        {"", "git pull", true, false, true},     {"shop", "pkill -f chromedriver", false, true, false},
        {"", "", false, false, false},  // no item selected: all applications
        {"blog", "make seed", true, true, true}, {"", "", false, false, false},
        {"", "echo six", true, false, false},
    };
    // Commands with no text are kept, unlike environment rows with no name, so six rows in give
    // six rows out. The size is asserted because the loop indexes up to 5.
    ASSERT_EQ(settings.pre_build_commands.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        const PreBuildCommand& row = settings.pre_build_commands[i];
        EXPECT_EQ(row.app_name, want[i].app);
        EXPECT_EQ(row.command, want[i].command);
        EXPECT_EQ(row.enabled, want[i].enabled);
        EXPECT_EQ(row.run_in_background, want[i].background);
        EXPECT_EQ(row.run_before_each_test_script, want[i].beforeEach);
        // The form rows carry no category, so Apply supplies this one for each command.
        EXPECT_EQ(row.category, "Command");
        // Counted from 0 in form order, with the empty rows included.
        EXPECT_EQ(row.position, static_cast<int>(i));
    }
}

}  // namespace

// The note compares the name trimmed at its ends with the cleaned name, so blanks at the ends
// alone give no note: "labpc01  " is silent, "lab pc 01" is not. The quoted name is the trimmed
// one, with its inner tab kept.
TEST(SettingsFormNotes, ANameSavedChangedGetsANote) {
    EXPECT_EQ(AgentNameChangeNote("lab pc 01"),
              "The agent name \"lab pc 01\" is saved as \"labpc01\": an agent name cannot contain blanks.");
    EXPECT_EQ(AgentNameChangeNote("  lab\tpc "),
              "The agent name \"lab\tpc\" is saved as \"labpc\": an agent name cannot contain blanks.");
    for (const char* unchanged : {"labpc01", "labpc01  ", "", "   "}) EXPECT_EQ(AgentNameChangeNote(unchanged), "") << unchanged;
    EXPECT_EQ(TrimUrl(" \thttp://ci:3618/ \n"), "http://ci:3618/");
}

// Asking for the problem has a side effect: a missing folder is created when it can be. An empty
// answer means that tests can write there.
TEST(SettingsFormNotes, AResultsFolderTestsCannotWriteIsNamed) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "file", "");
    // Missing but creatable: created, no problem.
    EXPECT_EQ(ResultsFolderProblem(dir / "new"), "");
    EXPECT_TRUE(DirectoryExists(dir / "new"));
    // Under a file: can be neither created nor written, whoever the agent runs as.
    const std::string why = ResultsFolderProblem(dir / "file/results");
    // Searching backwards from position 0 can match just at the start, so this checks the
    // beginning of the message and leaves its remaining words free.
    EXPECT_EQ(why.rfind("The test results folder " + (dir / "file/results") + " cannot be created (Not a directory)", 0),
              0u)
        << why;
    // Nothing of the probe is left behind.
    EXPECT_EQ(ResultsFolderProblem(dir / "new"), "");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "new"));
}

// One message is expected per bad field, so "ten", "-1" and "1.5" give three. The log size must be
// at least 1, while 0 is accepted for the archive size and for the days. Blanks around a number do
// no harm.
TEST(SettingsFormNotes, RetentionFieldsTakeWholeNumbers) {
    struct Case {
        std::string log, archive, days;
        size_t messages;
    };
    const Case cases[] = {{"10", "2048", "0", 0}, {"1", "0", "30", 0}, {"0", "2048", "0", 1},
                          {"ten", "-1", "1.5", 3}, {" 5 ", "100", "7", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log + "|" + c.archive + "|" + c.days);
        EXPECT_EQ(CheckRetentionFields(c.log, c.archive, c.days).size(), c.messages);
    }
    SettingsForm form;
    form.logMaxMb = "3";
    form.archiveMaxMb = "500";
    form.archiveKeepDays = "14";
    AgentSettings settings;
    // The three texts become ints here, each in its own setting; the different numbers would
    // reveal two fields being swapped.
    ApplySettingsForm(form, settings);
    EXPECT_EQ(settings.log_max_mb, 3);
    EXPECT_EQ(settings.archive_max_mb, 500);
    EXPECT_EQ(settings.archive_keep_days, 14);
}
