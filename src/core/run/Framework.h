// Everything the agent knows about one test framework, in one table: which scripts it runs, the
// command lines it is started with, where it runs, where its JUnit file appears, what it needs
// in its environment and after its run, and how the Frameworks tab finds it on the machine.
// Adding a framework means adding an entry to Framework.cpp (and its tests and translations).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

enum class WorkingFolder { Checkout, ParentOfScriptDir };
enum class AfterRun { None, MoveFirstTestMadeXml };  // Cucumber names a folder, not the file

// Where a build run's JUnit file appears.
enum class ResultPlace {
    NamedOnCommand,     // the command names the result file
    FolderOnCommand,    // the command names the results folder; the tool picks the file name
    NamedInEnvironment, // a variable of the test's environment names the result file
    WrittenByBuildFile, // the project's own build file must write it (TD_TEST_REPORT_DIR helps)
};

// What fills one %s of a command template.
enum class CommandValue {
    Fixed,                       // the argument's text, as it stands
    FormatterScript,             // the agent's RSpec formatter
    ResultFile,                  // the JUnit file the run must leave
    ResultFileInSingleQuotes,    // the same, placed inside a single-quoted part of the template
    ResultFolder,                // the folder part of the result file
    ScriptPath,                  // the handed-out script, trailing blanks removed
    BuildFileBesideScript,       // build.xml in the script's folder
    SpecFileWithoutClass,        // the spec file with every ".class" removed
    ScriptNameWithoutExtension,  // the script's file name without folder and last extension
    TestAssembly,                // $TEST_DLL_PATH of the agent (empty when unset)
};

struct CommandArgument {
    CommandValue value;
    std::string text;  // for Fixed only
};

// How a version is read from what a tool's version command printed (see ToolDetection).
enum class VersionRule {
    Slice,            // `count` characters from `from` (output of at least `minChars`), numeric
    SliceShowVersion, // like Slice, but a too-short output shows "?" and appends nothing, and the
                      // Test Output page gets appendPrefix + the version instead of the output
    WholeOutput,      // the whole output, numeric
    MarkedLine,       // the line holding markers[0], without it; shown whatever it is
    AfterNames,       // output of at least `minChars`: markers removed, the first word, numeric
    FirstLineVersion, // the first line when it looks like a version ("10.0.100-preview.7")
    WordAfterMarker,  // the word after markers[0] (case as given), numeric
};

// Finding one tool: its version command, how the answer is read, and where `which` finds it.
struct ToolCheck {
    std::string id;              // stable key ("git", "rspec", "playwright", ...)
    std::string label;           // the row's caption on the Frameworks tab (untranslated key)
    std::string versionCommand;
    bool throughShell = true;    // run through /bin/sh -c '...' (see ShellWrapped)
    std::string program;         // what `which` is asked for
    VersionRule rule = VersionRule::WholeOutput;
    size_t from = 0, count = 0, minChars = 0;
    std::vector<std::string> markers;
    std::string appendPrefix;    // put before what goes to the Test Output page
    std::string unrecognised;    // the label when no version is read: " ? " or "?"
};

struct Framework {
    std::string id;           // "rspec", "cucumber", "pytest", "mocha", "playwright", "dotnet", "ant"
    std::string displayName;  // "RSpec", ...: a proper name, not translated

    // Which scripts it runs: the lower-cased extension, and a text the path must contain
    // (case-sensitive; empty for none).
    std::string extension;
    std::string pathMustContain;

    // Command templates: each %s takes the next argument's value, unquoted in the template;
    // values with blanks or quotes are quoted so that the command splits back into the same words.
    std::string buildTemplate;  // build id > 0
    std::vector<CommandArgument> buildArguments;
    std::string plainTemplate;  // local verification
    std::vector<CommandArgument> plainArguments;

    WorkingFolder workingFolder = WorkingFolder::Checkout;
    ResultPlace resultPlace = ResultPlace::NamedOnCommand;
    std::string resultVariable;  // for NamedInEnvironment: the variable that names the result file
    AfterRun afterRun = AfterRun::None;

    ToolCheck detection;

    // Variables the test process needs beyond the execution environment (Playwright's result name).
    std::map<std::string, std::string> ExtraEnvironment(const std::string& resultFile) const;
};

// Every supported framework, in the order of the Frameworks tab.
const std::vector<Framework>& AllFrameworks();

// The framework that runs the script by its name alone (the first match of the table), or
// nullptr when none does. Trailing white space of the path is ignored.
const Framework* FrameworkForScript(const std::string& scriptPath);

// The framework that runs a build test: ".feature" is Cucumber; a build whose test syntax is
// "playwrighttest" runs every script with Playwright; otherwise by the script's name. nullptr:
// not supported.
const Framework* FrameworkForTest(const std::string& scriptPath, const std::string& syntaxFramework);

const Framework* FrameworkById(const std::string& id);

// What a %s of a command takes, from what the test was handed.
struct CommandInputs {
    std::string script;      // trailing white space already removed
    std::string specFile;
    std::string resultFile;
    std::string formatterScript;
    std::string testAssembly;
};
std::string CommandValueOf(const CommandArgument& argument, const CommandInputs& inputs);

// True for the values that come from the server's spec name (and so must never start with '-').
bool IsSpecDerived(CommandValue value);

// The folder a build test of this framework runs in.
std::string WorkingFolderFor(const Framework& framework, const std::string& scriptPath,
                             const std::string& checkoutDir);

// Path helpers shared by the command builder and the spec guard.
std::string TrimRightWhiteSpace(const std::string& text);
std::string LowerExtensionOf(const std::string& path);
// Everything before the last "/"; "/" for a file in the root, empty without a folder.
std::string DirectoryPartOf(const std::string& path);
