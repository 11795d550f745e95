// `--configure`: what lands in agent-config.xml for each (existing file, given values) pair, with
// what mode and exit status; and that a refused value leaves the file exactly as it was.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/app/CommandLine.h"
#include "core/app/UnattendedSetup.h"
#include "core/config/AgentConfig.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Runs ConfigureAgentFile, ParseCommandLine and StatusAddressExposureWarning over tables of
// inputs, one gtest trace per row. The tests that write files give each row its own TempDir, so no
// row sees another's agent-config.xml, and they look at the disk as well as at the returned
// exitStatus and error. A refused request is judged by what must not have moved on disk. An
// accepted one is loaded again through AgentConfig, so its checks see what was really saved.
// kSample is the text a new file starts from.
const std::string kSample = TANDREL_SOURCE_DIR "/resources/sample-config-mac.xml";

// A file a user has lived with: a comment, an element this agent does not know, a pre-build
// command, a non-default interval and an entry for another application.
const std::string kLivedIn =
    "<?xml version=\"1.0\"?>\n<!-- lab 3 -->\n<config>\n"
    "  <master><url>http://old.example:3618</url></master>\n"
    "  <agent start_on_launch=\"true\">\n    <name>old-name</name>\n"
    "    <idle_check_interval>20</idle_check_interval>\n    <test_timeout>900</test_timeout>\n"
    "    <future_setting level=\"3\">kept</future_setting>\n  </agent>\n"
    "  <build><command app_name=\"shop\" enabled=\"true\">make seed</command></build>\n"
    "  <environment_variables>\n"
    "    <entry app_name=\"blog\" name=\"DB\" value=\"blogdb\" position=\"0\"/>\n"
    "    <entry app_name=\"shop\" name=\"API_TOKEN\" value=\"old-secret\" position=\"1\"/>\n"
    "  </environment_variables>\n</config>\n";

// Only the nine permission bits are kept, so a regular file with st_mode 0100644 gives 0644. A
// failed stat gives -1, which equals no expected mode, so a missing file fails the comparison.
int ModeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Names starting with a dot are skipped, which takes out . and .., and a folder that cannot be
// opened gives an empty list. The order is whatever readdir returns; the callers expect one name
// at most, so nothing is sorted.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Walks all entries, so count gets the number of matches and the value is that of the last one.
// The <missing> start value keeps an absent entry apart from one whose value is empty.
std::string EnvValue(const AgentConfig& c, const std::string& app, const std::string& name, int* count = nullptr) {
    std::string value = "<missing>";
    int n = 0;
    for (const auto& e : c.environment_variables)
        if (e.app_name == app && e.name == name) {
            value = e.value;
            ++n;
        }
    if (count) *count = n;
    return value;
}

}  // namespace

TEST(UnattendedSetup, Table) {
    // Loading a configuration makes the default results folder in the configuration folder.
    TempDir configHome;
    // In force for every LoadFile in this test, so the results folder is made under configHome and
    // not in the real configuration folder of the account running the tests.
    testsupport::ScopedEnv configDir("TANDREL_AGENT_CONFIG_DIR", configHome.path().c_str());
    // A row with status 0 needs a check. The refused rows give nullptr, and the loop leaves them
    // before the call, since calling an empty std::function throws.
    struct Case {
        const char* name;
        const char* existing;  // nullptr: no file
        ConfigureRequest request;
        // 0 for an accepted request, even when nothing changes; 2 for a refused value; 1 when the
        // existing file cannot be read as XML.
        int status;
        std::function<void(const AgentConfig&, const std::string& text, const std::vector<std::string>& changes)> check;
    };
    const std::vector<Case> cases = {
        {"no file: made from the sample",
         nullptr,
         {"https://ci.lab.example", "lab-01", {"shop:API_TOKEN=s3cr3t-value"}},
         0,
         [](const AgentConfig& c, const std::string&, const std::vector<std::string>& changes) {
             EXPECT_EQ(c.url, "https://ci.lab.example");
             EXPECT_EQ(c.name, "lab-01");
             EXPECT_EQ(EnvValue(c, "shop", "API_TOKEN"), "s3cr3t-value");
             EXPECT_EQ(c.idle_check_interval, 15);
             EXPECT_EQ(c.temp_directory, "/tmp") << "the sample's other settings are there";
             // Guards the changes[0] below. ASSERT returns from this lambda only, so the loop
             // still goes on to the next row.
             ASSERT_FALSE(changes.empty());
             EXPECT_EQ(changes[0].rfind("created ", 0), 0u);
         }},
        {"lived-in file: three values change, everything else stays",
         kLivedIn.c_str(),
         {"http://ci.lab.example:8080/", " lab 02 ", {"shop:API_TOKEN=new-secret", "shop:LOCALE=fr", " blog : DB = blog2 "}},
         0,
         [](const AgentConfig& c, const std::string& text, const std::vector<std::string>& changes) {
             EXPECT_EQ(c.url, "http://ci.lab.example:8080/");
             EXPECT_EQ(c.name, "lab02") << "blanks dropped as on the Settings page";
             int tokens = 0;
             EXPECT_EQ(EnvValue(c, "shop", "API_TOKEN", &tokens), "new-secret");
             EXPECT_EQ(tokens, 1) << "an existing entry is updated, not repeated";
             EXPECT_EQ(EnvValue(c, "shop", "LOCALE"), "fr");
             // Blanks around application, name and value are dropped: " blog : DB = blog2 " is
             // split into blog, DB and blog2.
             EXPECT_EQ(EnvValue(c, "blog", "DB"), "blog2");
             EXPECT_EQ(c.environment_variables.size(), 3u);
             EXPECT_EQ(c.idle_check_interval, 20);
             EXPECT_EQ(c.test_timeout, 900);
             EXPECT_TRUE(c.start_on_launch);
             EXPECT_EQ(c.pre_build_commands[0].command, "make seed");
             EXPECT_NE(text.find("<!-- lab 3 -->"), std::string::npos);
             EXPECT_NE(text.find("<future_setting level=\"3\">kept</future_setting>"), std::string::npos);
             // The whole vector is compared, so order counts: address, name, then the variables as
             // the request lists them. The blog entry stands first in the file but last here.
             // Variables are reported without their values.
             const std::vector<std::string> want = {
                 "server URL: http://old.example:3618 -> http://ci.lab.example:8080/",
                 "agent name: old-name -> lab02",
                 "environment shop:API_TOKEN: value changed",
                 "environment shop:LOCALE: added",
                 "environment blog:DB: value changed",
             };
             EXPECT_EQ(changes, want);
         }},
        {"same values again: nothing to change",
         kLivedIn.c_str(),
         {"http://old.example:3618", "old-name", {"shop:API_TOKEN=old-secret"}},
         0,
         [](const AgentConfig&, const std::string& text, const std::vector<std::string>& changes) {
             EXPECT_TRUE(changes.empty());
             EXPECT_EQ(text, kLivedIn) << "an unchanged file is not rewritten";
         }},
        {"empty value is a value", kLivedIn.c_str(), {"http://old.example:3618", "old-name", {"shop:API_TOKEN="}}, 0,
         [](const AgentConfig& c, const std::string&, const std::vector<std::string>&) {
             // An empty string proves the entry is still there; a removed one would give
             // <missing>.
             EXPECT_EQ(EnvValue(c, "shop", "API_TOKEN"), "");
         }},
        {"name of blanks", kLivedIn.c_str(), {"http://ci.example", "   ", {}}, 2, nullptr},
        {"empty URL", kLivedIn.c_str(), {"", "a", {}}, 2, nullptr},
        {"URL without a scheme", kLivedIn.c_str(), {"ftp//nonsense", "a", {}}, 2, nullptr},
        {"URL with another scheme", kLivedIn.c_str(), {"ftp://ci.example", "a", {}}, 2, nullptr},
        {"URL without a host", kLivedIn.c_str(), {"http:///path", "a", {}}, 2, nullptr},
        {"variable name with a blank", kLivedIn.c_str(), {"http://ci.example", "a", {"shop:bad name=1"}}, 2, nullptr},
        {"variable name starting with a digit", kLivedIn.c_str(), {"http://ci.example", "a", {"shop:1X=1"}}, 2, nullptr},
        {"no application", kLivedIn.c_str(), {"http://ci.example", "a", {":X=1"}}, 2, nullptr},
        {"no '='", kLivedIn.c_str(), {"http://ci.example", "a", {"shop:X"}}, 2, nullptr},
        {"one bad among good ones", kLivedIn.c_str(), {"http://ci.example", "a", {"shop:A=1", "shop:B"}}, 2, nullptr},
        {"invalid value and no file: no file made", nullptr, {"http://ci.example", "", {}}, 2, nullptr},
        {"file that is not XML: left alone", "<config><master></mastr></config>", {"http://ci.example", "a", {}}, 1,
         nullptr},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "agent-config.xml";
        // The mode is set outright, so the umask plays no part, and 0644 differs from the 0600 of
        // a written file: a kept mode and a tightened one can be told apart.
        if (c.existing) {
            WriteFile(path, c.existing);
            chmod(path.c_str(), 0644);
        }
        // The results folder named here lies inside the row's folder, so creating it would show up
        // in the listings below.
        const ConfigureOutcome outcome = ConfigureAgentFile(path, c.request, kSample, dir / "agent-test-results");
        EXPECT_EQ(outcome.exitStatus, c.status) << outcome.error;
        if (c.status != 0) {
            EXPECT_FALSE(outcome.error.empty());
            EXPECT_TRUE(outcome.changes.empty());
            if (c.existing) {
                EXPECT_EQ(ReadFile(path), c.existing) << "byte-identical after a refusal";
                EXPECT_EQ(ModeOf(path), 0644);
            }
            // The count constructor gives one copy of the name for a row that had a file and an
            // empty vector for a row that had none.
            EXPECT_EQ(Names(dir.path()), std::vector<std::string>(c.existing ? 1 : 0, "agent-config.xml"))
                << "no file made, no temporary file left";
            continue;
        }
        const std::string text = ReadFile(path);
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"agent-config.xml"}) << "no temporary file left";
        // A request that changes nothing does not rewrite the file, so 0600 is asked for only
        // after a change or a creation.
        if (!outcome.changes.empty()) {
            EXPECT_EQ(ModeOf(path), 0600);
        }
        for (const std::string& line : outcome.changes) {
            EXPECT_EQ(line.find("secret"), std::string::npos) << "values are never printed: " << line;
        }
        AgentConfig config;
        ASSERT_TRUE(config.LoadFile(path));
        c.check(config, text, outcome.changes);
    }
}

// Options may come in any order. --configure needs both --server and --name; those two without it,
// or --app-env beside --headless, are usage errors instead of being ignored.
TEST(UnattendedSetup, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        CommandLine::Action action;
        // One string per --app-env, in command-line order and unsplit: b:Y=2=3 arrives whole,
        // second equals sign included.
        std::vector<std::string> appEnv;
    };
    const std::vector<Case> cases = {
        {{"--configure", "--server", "http://s", "--name", "n"}, CommandLine::Action::Configure, {}},
        {{"--app-env", "a:X=1", "--name", "n", "--configure", "--app-env", "b:Y=2=3", "--server", "http://s",
          "--config-dir", "/tmp"},
         CommandLine::Action::Configure,
         {"a:X=1", "b:Y=2=3"}},
        {{"--configure", "--server", "http://s"}, CommandLine::Action::UsageError, {}},
        {{"--configure", "--name", "n"}, CommandLine::Action::UsageError, {}},
        {{"--server", "http://s", "--name", "n"}, CommandLine::Action::UsageError, {}},
        {{"--headless", "--app-env", "a:X=1"}, CommandLine::Action::UsageError, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size());
        const CommandLine parsed = ParseCommandLine(c.args);
        EXPECT_EQ(parsed.action, c.action) << parsed.error;
        if (c.action == CommandLine::Action::Configure) {
            EXPECT_EQ(parsed.appEnv, c.appEnv);
            EXPECT_EQ(parsed.server, "http://s");
            EXPECT_EQ(parsed.agentName, "n");
        }
    }
}

// A hand-edited file that does not read as XML is named by the place to fix, as the headless
// start names it, and stays as it was.
TEST(UnattendedSetup, BrokenFileIsNamedByLineAndColumn) {
    struct Case {
        const char* file;
        const char* where;
    };
    const Case cases[] = {
        {"<config>\n  <master>\n    <url>x</url>\n  </mastr>\n</config>\n",
         "as XML, line 4, column 3: </mastr> where </master> was expected (the element opened on line 2)"},
        {"<config>\n  <agent name=\"a>\n</config>\n", "line 2, column"},
        {"", "line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        const std::string path = dir / "agent-config.xml";
        WriteFile(path, c.file);
        const ConfigureOutcome outcome =
            ConfigureAgentFile(path, {"http://ci.example", "a", {}}, kSample, dir / "agent-test-results");
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_NE(outcome.error.find(c.where), std::string::npos) << outcome.error;
        EXPECT_NE(outcome.error.find("left as it is"), std::string::npos) << outcome.error;
        EXPECT_EQ(ReadFile(path), c.file);
    }
}

// The endpoint has no authentication: any address other machines can reach is worth a warning.
TEST(CommandLineStatusAddress, WarnsBeyondLoopback) {
    const struct {
        const char* address;
        bool warned;
    } rows[] = {
        {"127.0.0.1:9464", false}, {"127.0.0.53:1", false},  {"localhost:9464", false}, {"LocalHost:1", false},
        {"[::1]:9464", false},     {"", false},              {"0.0.0.0:9464", true},    {"[::]:9464", true},
        {"192.168.1.20:9464", true}, {"agent-07.lab:9464", true}, {":9464", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        const std::string warning = StatusAddressExposureWarning(row.address);
        EXPECT_EQ(!warning.empty(), row.warned) << warning;
        if (row.warned) {
            EXPECT_NE(warning.find(row.address), std::string::npos);
            EXPECT_NE(warning.find("no authentication"), std::string::npos);
        }
    }
}

// A wrong command line is one line saying what was wrong, and the way to the help.
TEST(CommandLineStatusAddress, UsageErrorsAreOneLineWithAHint) {
    // An unknown option, a bad option value, a stray word and an option lacking its value. The
    // first list spells out its type because the element type of the braced range is deduced from
    // it; the inner braces alone give none.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--bogus"}, {"--log-format", "xml"}, {"stray"}, {"--config-dir"}}) {
        SCOPED_TRACE(args[0]);
        const CommandLine parsed = ParseCommandLine(args);
        ASSERT_EQ(parsed.action, CommandLine::Action::UsageError);
        EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
        EXPECT_FALSE(parsed.error.empty());
    }
}
