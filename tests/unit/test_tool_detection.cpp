// Tool detection: reading each tool's version from what it prints, the shell wrapper, running a
// command and capturing its output, and the order of the 20 commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "core/config/AppPaths.h"
#include "core/settings/ToolDetection.h"
#include "support/TestSupport.h"

namespace {

TEST(ReadToolVersion, Table) {
    // The three driver texts serve both as input and as expected appended text, which shows that
    // the note after the version is cut from the label only.
    const std::string chromeOut =
        "ChromeDriver 114.0.5735.90 "
        "(386bc09e8f4f2e025eddae123f36f6263096ae49-refs/branch-heads/5735@{#1052})\n\n";
    const std::string geckoOut =
        "geckodriver 0.33.0 (a80e5fd61076 2023-04-02 18:31 +0000)\n\nThis program is subject to the "
        "terms\n\n";
    const std::string edgeOut = "Microsoft Edge WebDriver 120.0.2210.61 (b2d5a1e4f3c4a2d1)\n\n";
    struct Case {
        const char* name;
        const char* tool;
        // Has the form RunAndCapture returns: standard output, a blank line, then standard error.
        // A tool that is missing prints nothing on standard output, so its text starts with the
        // newline and the shell's complaint follows.
        std::string output;
        // The mark for "no version" differs by tool: with blanks around it for git or mocha,
        // without them for the browser drivers. RSpec uses both, the bare one when its output is
        // too short to cut from and the other when the cut text is no version.
        std::string label;
        // No value means that nothing is appended at all, which is not the same as appending an
        // empty text.
        std::optional<std::string> appended;
    };
    // Several tools are read by position. In "git version 2.39.2" the version starts at character
    // 12; with ï in the first word it starts at byte 13, so counting bytes would go wrong. RSpec
    // takes five characters from position 6, which for the shell's complaint gives ": rsp".
    // Cucumber's six characters turn 10.2.10 into 10.2.1. Labels that are too long are cut to 24
    // characters including the ellipsis, as the pytest path and the dotnet preview show.
    const std::vector<Case> cases = {
        {"git with a note after the version", "git", "git version 2.39.2 (Apple Git-143)\n\n", "2.39.2",
         "git version 2.39.2 (Apple Git-143)\n\n"},
        {"git: positions count characters, not bytes", "git", "g\xC3\xAFt version 2.39.2\n\n", "2.39.2",
         "g\xC3\xAFt version 2.39.2\n\n"},
        {"git shorter than 16 characters", "git", "git version\n\n", " ? ", "git version\n\n"},
        {"git missing: the shell's complaint", "git", "\nsh: 1: git: not found\n", " ? ",
         "\nsh: 1: git: not found\n"},
        {"RSpec reads 5 characters from position 6", "rspec", "RSpec 3.12\n  - rspec-core 3.12.2\n\n",
         "3.12", "RSpec => 3.12\n"},
        {"RSpec output too short: plain question mark, nothing appended", "rspec", "RSpec\n", "?",
         std::nullopt},
        {"RSpec missing", "rspec", "\nsh: 1: rspec: not found\n", " ? ", "RSpec => : rsp\n"},
        {"Cucumber: first 6 characters, one line of them", "cucumber", "2.4.0\n\n", "2.4.0", "Cucumber => 2.4.0\n\n"},
        {"Cucumber with a long version", "cucumber", "10.2.10\n\n", "10.2.1", "Cucumber => 10.2.10\n\n"},
        {"Cucumber missing", "cucumber", "\nsh: 1: cucumber: not found\n", " ? ",
         "Cucumber => \nsh: 1: cucumber: not found\n"},
        {"Mocha: the output's first line", "mocha", "10.2.0\n\n", "10.2.0", "Mocha => 10.2.0\n\n"},
        {"Mocha missing", "mocha", "\nsh: 1: mocha: not found\n", " ? ",
         "Mocha => \nsh: 1: mocha: not found\n"},
        {"pytest on standard output", "pytest", "pytest 7.4.0\n\n", "7.4.0", "pytest 7.4.0\n\n"},
        {"pytest on standard error", "pytest", "\npytest 7.2.1\n", "7.2.1", "\npytest 7.2.1\n"},
        {"pytest: no numeric test", "pytest", "This is pytest version 6.2.5\n\n", "This is  version 6.2.5",
         "This is pytest version 6.2.5\n\n"},
        {"pytest word absent", "pytest", "Python 3.11.2\n\n", " ? ", "Python 3.11.2\n\n"},
        {"Playwright", "playwright", "Version 1.40.0\n\n", "1.40.0", "Version 1.40.0\n\n"},
        {"Playwright: npx's warning on standard error stays off the label", "playwright",
         "Version 1.40.0\n\nnpm warn config production Use `--omit=dev` instead.\n", "1.40.0",
         "Version 1.40.0\n\nnpm warn config production Use `--omit=dev` instead.\n"},
        {"Playwright absent, npx refuses to install", "playwright",
         "\nnpm error npx canceled due to missing packages and no YES option: [\"playwright@1.57.0\"]\n", " ? ",
         "\nnpm error npx canceled due to missing packages and no YES option: [\"playwright@1.57.0\"]\n"},
        {"pytest: a long marked line is cut to fit", "pytest",
         "pytest 7.4.0 from /usr/lib/python3/dist-packages/pytest/__init__.py\n\n",
         "7.4.0 from /usr/lib/pyt\xE2\x80\xA6",
         "pytest 7.4.0 from /usr/lib/python3/dist-packages/pytest/__init__.py\n\n"},
        {"Playwright word absent", "playwright", "\nsh: 1: npx: not found\n", " ? ",
         "\nsh: 1: npx: not found\n"},
        {"ChromeDriver with a build note", "chromedriver", chromeOut, "114.0.5735.90", chromeOut},
        {"ChromeDriver shorter than 14 characters", "chromedriver", "Chrome 1\n\n", "?", "Chrome 1\n\n"},
        {"ChromeDriver text that is no number", "chromedriver", "\nsh: 1: chromedriver: not found\n", "?",
         "\nsh: 1: chromedriver: not found\n"},
        {"geckodriver with a build note", "geckodriver", geckoOut, "0.33.0", geckoOut},
        {"geckodriver shorter than 13 characters", "geckodriver", "\n", "?", "\n"},
        {"Edge driver, new name", "msedgedriver", edgeOut, "120.0.2210.61", edgeOut},
        {"Edge driver, old name", "msedgedriver", "MSEdgeDriver 118.0.2088.76 (c1d2)\n\n", "118.0.2088.76",
         "MSEdgeDriver 118.0.2088.76 (c1d2)\n\n"},
        {"Edge driver shorter than 14 characters", "msedgedriver", "Edge 1.0\n\n", "?", "Edge 1.0\n\n"},
        {"dotnet SDK", "dotnet", "10.0.401\n\n", "10.0.401", "10.0.401\n\n"},
        {"dotnet preview SDK", "dotnet", "10.0.100-preview.7.25380.108\n\n", "10.0.100-preview.7.2538…",
         "10.0.100-preview.7.25380.108\n\n"},
        {"dotnet missing: empty first line", "dotnet", "\nsh: 1: dotnet: not found\n", " ? ",
         "\nsh: 1: dotnet: not found\n"},
        {"dotnet host without an SDK", "dotnet",
         "The command could not be loaded, possibly because:\n  * You intended to execute a .NET application\n\n",
         " ? ", "The command could not be loaded, possibly because:\n  * You intended to execute a .NET application\n\n"},
        {"dotnet: only the first line counts", "dotnet", "8.0.100\n9.0.1\n\n", "8.0.100", "8.0.100\n9.0.1\n\n"},
        {"Ant: the word after \"version\"", "ant", "Apache Ant(TM) version 1.10.13 compiled on January 1 1970\n\n",
         "1.10.13", "Apache Ant(TM) version 1.10.13 compiled on January 1 1970\n\n"},
        {"Ant without Java: its complaint has no version", "ant",
         "\nError: JAVA_HOME is not defined correctly.\n", " ? ", "\nError: JAVA_HOME is not defined correctly.\n"},
        {"Ant: a word after \"version\" that is no number", "ant", "Apache Ant(TM) version unknown\n\n", " ? ",
         "Apache Ant(TM) version unknown\n\n"},
        {"Ant missing", "ant", "\nsh: 1: ant: not found\n", " ? ", "\nsh: 1: ant: not found\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionReading reading = ReadToolVersion(c.tool, c.output);
        EXPECT_EQ(reading.label, c.label);
        // Comparing the optionals also tells a missing value from an empty string.
        EXPECT_EQ(reading.appended, c.appended);
    }
}

TEST(IsNumericVersion, Table) {
    struct Case {
        const char* text;
        bool want;
    };
    // Digits, dots and a minus sign pass, and blanks or newlines only at the end. Empty text
    // passes as well, so this test alone does not prove that a version was read: the row for a
    // missing dotnet has an empty first line and still wants the question mark.
    const Case cases[] = {
        {"2.39.2", true}, {"10.2.0\n\n", true}, {"1.2 \t\r\n", true}, {"", true},
        {"-1", true},     {"\n", true},         {"1.2a", false},      {" 1.2", false},
        {"1 2", false},   {"v1.0", false},      {"1,2", false},
    };
    for (const Case& c : cases) {
        // The quotes make an empty text or a leading blank visible in a failure message.
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        EXPECT_EQ(IsNumericVersion(c.text), c.want);
    }
}

TEST(ShellWrapped, Table) {
    struct Case {
        const char* command;
        const char* want;
    };
    // Inner single quotes are escaped with a backslash, the form wxExecute's splitting
    // understands. It is not the form for pasting into a shell, where a backslash inside single
    // quotes is an ordinary character.
    const Case cases[] = {
        {"git --version", "/bin/sh -c 'git --version'"},
        {"npx --no-install playwright --version", "/bin/sh -c 'npx --no-install playwright --version'"},
        {"echo 'a b'", "/bin/sh -c 'echo \\'a b\\''"},
        {"", "/bin/sh -c ''"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(ShellWrapped(c.command), c.want);
    }
}

TEST(DetectTools, RunsVersionsThenPathsAndCollectsWhatTheyShow) {
    // Keys must equal the command strings letter for letter, wrapper included. A plain text stands
    // for a command without a given exit code; ant's entry adds 127, the code a shell returns for
    // a command it cannot find.
    const std::map<std::string, CapturedCommand> outputs = {
        {"/bin/sh -c 'git --version'", "git version 2.39.2\n\n"},
        {"/bin/sh -c 'rspec --version'", "RSpec 3.12\n\n"},
        {"/bin/sh -c 'mocha --version'", "\nsh: 1: mocha: not found\n"},
        {"/bin/sh -c 'pytest --version'", "pytest 7.4.0\n\n"},
        {"geckodriver --version", "\n"},
        {"/bin/sh -c 'DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet --version'", "10.0.401\n\n"},
        {"/bin/sh -c 'ant -version'", {"\nsh: 1: ant: not found\n", 127}},
        {"/bin/sh -c 'chromedriver --version'", "Chrome 1\n\n"},
        {"which chromedriver", "/opt/drivers/chromedriver\n\n"},
        {"which git", "/usr/bin/git\n\n"},
        {"which dotnet", "/usr/bin/dotnet\n\n"},
        {"which rspec", "/opt/ruby/bin/rspec  \n\n"},
        {"which mocha", "\n"},
    };
    std::vector<std::string> ran;
    std::vector<std::string> appended;
    auto results = DetectTools(
        [&](const std::string& command) {
            // Recorded before the lookup, so commands without a prepared answer are part of the
            // order check too.
            ran.push_back(command);
            auto it = outputs.find(command);
            // A lone newline is what a program that prints nothing looks like, so a command left
            // out of the map acts like a tool that is not there.
            return it == outputs.end() ? CapturedCommand("\n") : it->second;
        },
        [&](const std::string& text) { appended.push_back(text); });

    // All version commands come first and the path lookups after them, both in the same tool
    // order. Playwright's lookup asks for npx, the program that starts it. The dotnet command
    // begins with variable assignments, which only a shell understands, so it has to be wrapped.
    const std::vector<std::string> wantRan = {
        "/bin/sh -c 'git --version'",
        "/bin/sh -c 'rspec --version'",
        "/bin/sh -c 'cucumber --version'",
        "/bin/sh -c 'mocha --version'",
        "/bin/sh -c 'pytest --version'",
        "/bin/sh -c 'npx --no-install playwright --version'",
        "/bin/sh -c 'DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet --version'",
        "/bin/sh -c 'ant -version'",
        "/bin/sh -c 'chromedriver --version'",
        "geckodriver --version",
        "msedgedriver --version",
        "which git",
        "which rspec",
        "which cucumber",
        "which mocha",
        "which pytest",
        "which npx",
        "which dotnet",
        "which ant",
        "which chromedriver",
        "which geckodriver",
        "which msedgedriver",
    };
    EXPECT_EQ(ran, wantRan);

    // RSpec's short-output rule aside, every tool appends; Cucumber's "\n" output is prefixed.
    const std::vector<std::string> wantAppended = {
        "git version 2.39.2\n\n",
        "RSpec => 3.12\n",
        "Cucumber => \n",
        "Mocha => \nsh: 1: mocha: not found\n",
        "pytest 7.4.0\n\n",
        "\n",
        "10.0.401\n\n",
        "\nsh: 1: ant: not found\n",
        "Chrome 1\n\n",
        "\n",
        "\n",
    };
    EXPECT_EQ(appended, wantAppended);

    // A version read is found, wherever `which` looked; no version and no path, or a failed
    // version command, is not installed; an answer without a version from a tool on the PATH is
    // there, unrecognised.
    using S = ToolState;
    // One row for each tool, in the order of the version commands. The rspec path loses its
    // trailing blanks. pytest counts as found although its lookup gave no path, while "Chrome 1"
    // is too short to read and is unrecognised only because a path was found for it.
    const std::vector<std::tuple<std::string, std::string, ToolState>> want = {
        {"2.39.2", "/usr/bin/git", S::Found},
        {"3.12", "/opt/ruby/bin/rspec", S::Found},
        {" ? ", "", S::NotInstalled},
        {" ? ", "", S::NotInstalled},
        {"7.4.0", "", S::Found},
        {" ? ", "", S::NotInstalled},
        {"10.0.401", "/usr/bin/dotnet", S::Found},
        {" ? ", "", S::NotInstalled},
        {"?", "/opt/drivers/chromedriver", S::Unrecognised},
        {"?", "", S::NotInstalled},
        {"?", "", S::NotInstalled},
    };
    // Stops the test on a mismatch, because the loop indexes both lists and would read past the
    // end of the shorter one.
    ASSERT_EQ(results.size(), want.size());
    for (size_t i = 0; i < results.size(); ++i) {
        // Results are matched to tools by position alone, so DetectableTools and DetectTools must
        // keep the same order.
        SCOPED_TRACE(DetectableTools()[i].versionCommand);
        EXPECT_EQ(results[i].versionLabel, std::get<0>(want[i]));
        EXPECT_EQ(results[i].path, std::get<1>(want[i]));
        EXPECT_EQ(results[i].state, std::get<2>(want[i]));
    }
}

// Real child processes: what RunAndCapture returns, and the environment detection runs in.
class RunAndCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The temporary folder comes first, so a script placed there hides an installed tool of
        // the same name. It must be set before the next line, which builds the environment from
        // these settings.
        m_settings.execution_path = m_tools.path() + ":/usr/bin:/bin";
        m_env = ToolDetectionEnv(m_settings, "");
    }
    void Script(const std::string& name, const std::string& body) {
        testsupport::WriteFile(m_tools / name, "#!/bin/sh\n" + body);
        // Without the execute bit the script could not be started by its name.
        chmod((m_tools / name).c_str(), 0755);
    }

    testsupport::TempDir m_tools;
    AgentSettings m_settings;
    ExecutionEnv m_env;
};

TEST_F(RunAndCaptureTest, OutputThenBlankLineThenErrors) {
    // Writes to both streams and ends with a failure code: neither the order of the streams in the
    // result nor the text may depend on that code.
    Script("fake-tool", "echo one\necho two\necho oops >&2\nexit 3\n");
    Script("silent-tool", "exit 0\n");
    struct Case {
        const char* name;
        std::string command;
        std::string want;
    };
    // Standard output comes first, then one extra newline, then standard error, so "one", "two"
    // and "oops" give "one\ntwo\n\noops\n". A silent program and one that does not exist both give
    // a single newline and cannot be told apart by the text. The two blanks in 'a  b' survive only
    // if the wrapper's quotes reach the shell intact.
    const std::vector<Case> cases = {
        {"output and error lines", "fake-tool", "one\ntwo\n\noops\n"},
        {"nothing printed", "silent-tool", "\n"},
        {"program that does not exist", "no-such-tool-4711 --version", "\n"},
        {"through the shell wrapper, quotes survive", ShellWrapped("echo 'a  b'"), "a  b\n\n"},
        {"shell reports a missing tool on its error stream", ShellWrapped("no-such-tool-4711 --version"),
         "\n/bin/sh: 1: no-such-tool-4711: not found\n"},
        {"which finds a tool on the configured PATH", "which fake-tool", m_tools / "fake-tool" + "\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunAndCapture(c.command, m_env), c.want);
    }
}

// With Playwright absent a plain `npx playwright` installs it from the package registry and
// reports the fresh copy as found. A fake npx records how every detection command calls it.
TEST_F(RunAndCaptureTest, DetectionNeverLetsNpxInstall) {
    const std::string log = m_tools / "npx-calls";
    // Logs its arguments and the two npm variables, then behaves like npx: it fails when told not
    // to install and otherwise claims a fresh download. The blanks added around the arguments let
    // the pattern match --no-install as a whole word even at either end.
    Script("npx", "echo \"$* yes=$npm_config_yes offline=$npm_config_offline\" >> '" + log +
                      "'\ncase \" $* \" in *' --no-install '*) echo 'npm error canceled: no YES option' >&2; exit 1;; esac\n"
                      "echo 'Version 9.9.9 (downloaded)'\n");
    // Stand in front of any installed tools, so the result does not depend on the machine; 127 is
    // the shell's code for a command not found.
    for (const char* tool : {"git", "rspec", "cucumber", "mocha", "pytest", "chromedriver", "geckodriver",
                             "msedgedriver", "ant", "dotnet"})
        Script(tool, "exit 127\n");
    auto results = DetectTools([this](const std::string& command) { return RunCapturing(command, m_env); },
                               [](const std::string&) {});
    // Exactly one line: npx runs once, for Playwright's version, and looking up its path does not
    // run it. The two variables come from the detection environment and refuse an install a second
    // way, besides the flag.
    EXPECT_EQ(testsupport::ReadFile(log), "--no-install playwright --version yes=false offline=true\n");
    // Guards the fixed index used below; if the tool order changes, the test stops here instead of
    // checking another tool's row.
    ASSERT_EQ(DetectableTools()[5].id, "playwright");
    EXPECT_EQ(results[5].versionLabel, " ? ") << "a tool npx would have to fetch was reported as found";
    // npx is there, Playwright is not: the row must not look found because of npx's path.
    EXPECT_EQ(results[5].state, ToolState::NotInstalled);
    EXPECT_EQ(results[5].path, "");
    // Checks the real command table, so a tool added later with a plain npx call fails here.
    for (const ToolInfo& info : DetectableTools()) EXPECT_TRUE(DownloadsNothing(info.versionCommand)) << info.versionCommand;
}

TEST(DownloadsNothing, OnlyNpxWithoutNoInstallCanFetch) {
    // What matters is whether npx is the program being run. The shell wrapper is looked through,
    // so 'npx mocha' inside it counts, while in "which npx" the word is only an argument.
    const std::pair<const char*, bool> rows[] = {
        {"npx playwright --version", false},       {"npx --no-install playwright --version", true},
        {"/bin/sh -c 'npx mocha'", false},         {"git --version", true},
        {"npx", false},                            {"which npx", true},
    };
    for (const auto& [command, safe] : rows) EXPECT_EQ(DownloadsNothing(command), safe) << command;
}

TEST_F(RunAndCaptureTest, AToolThatHangsIsEndedAndWhatItPrintedCounts) {
    // exec replaces the shell with sleep, so the process that hangs is the one that was started
    // and not a child of it.
    Script("hanging-tool", "echo 'hanging-tool 1.2.3'\nexec sleep 60\n");
    // The line printed before the hang is kept in the usual form, with the extra newline, so a
    // version can still be read from it.
    EXPECT_EQ(RunAndCapture("hanging-tool --version", m_env, {1, 0}), "hanging-tool 1.2.3\n\n");
}

TEST_F(RunAndCaptureTest, RunsAboveTheResourcesFolderWithTheConfiguredPath) {
    // pwd -P prints the folder with symbolic links resolved, to match the resolved path it is
    // compared with.
    Script("where", "pwd -P\necho \"$PATH\"\n");
    char resolved[PATH_MAX];
    // Removes the ".." and any links from the expected folder. The test must stop on failure,
    // since the buffer's contents are then not a usable path.
    ASSERT_NE(realpath((GetResourcesDir() + "/..").c_str(), resolved), nullptr);
    // The second line equals the configured path exactly, so nothing may be added before or after
    // it.
    EXPECT_EQ(RunAndCapture("where", m_env),
              std::string(resolved) + "\n" + m_settings.execution_path + "\n\n");
}

// The SDK's real answer, where there is one: the detection row reads a version from it.
TEST_F(RunAndCaptureTest, TheInstalledDotnetSdkShowsItsVersion) {
    // A lone newline means that which printed nothing, so there is no SDK to ask.
    if (RunAndCapture("which dotnet", m_env) == "\n") GTEST_SKIP() << "no dotnet on /usr/bin:/bin";
    const ToolInfo& info = InfoOf("dotnet");
    // The table stores the command without its wrapper, and the variable assignments at its start
    // need a shell.
    const std::string output = RunAndCapture(ShellWrapped(info.versionCommand), m_env);
    const std::string label = ReadToolVersion("dotnet", output).label;
    EXPECT_NE(label, info.unrecognised) << output;
    // Searching backwards from position 0 can only match at the very start, so this checks that
    // the output begins with the label.
    EXPECT_EQ(output.rfind(label, 0), 0u) << output;
}

}  // namespace
