// Finding the test tools and browser drivers installed on the machine, and reading their versions
// from what they print.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/config/AgentConfig.h"
#include "core/run/ExecutionEnv.h"
#include "core/run/SyncCommand.h"

enum class DetectedTool {
    Git,
    RSpec,
    Cucumber,
    Mocha,
    Pytest,
    Playwright,
    ChromeDriver,
    GeckoDriver,
    EdgeDriver,
    Dotnet
};

struct ToolInfo {
    DetectedTool tool;
    const char* versionCommand;
    bool throughShell;
    const char* whichWord;     // what `which` is asked for (with its leading blank)
    const char* unrecognised;  // what the version label shows when no version is read
};

// The tools, in the order in which detection handles them: the nine of the Settings page, then
// the .NET SDK.
const std::vector<ToolInfo>& DetectableTools();
const ToolInfo& InfoOf(DetectedTool tool);

// The command run by /bin/sh, single-quoted; every quote inside is escaped with a backslash.
std::string ShellWrapped(const std::string& command);

// True when the text, trailing white space aside, holds only "-.0123456789" (empty counts).
bool IsNumericVersion(const std::string& text);

struct VersionReading {
    std::string label;                    // what the tool's version label shows
    std::optional<std::string> appended;  // what goes to the Test Output page, if anything
};

// Reads one tool's version from its captured output (see RunAndCapture). The label is one line
// of at most kMaxVersionLabelChars characters (longer ones end in "…").
VersionReading ReadToolVersion(DetectedTool tool, const std::string& output);
inline constexpr size_t kMaxVersionLabelChars = 24;

// True unless the command asks a package runner for a tool it may fetch: every npx call carries
// --no-install.
bool DownloadsNothing(const std::string& command);

// Set in the detection environment so that no package manager behind a tool's command goes to
// the network or answers its own install prompt.
inline constexpr std::pair<const char*, const char*> kNoDownloadEnvironment[] = {
    {"npm_config_yes", "false"},
    {"npm_config_offline", "true"},
    {"PIP_NO_INDEX", "1"},
};

// The environment detection runs its commands in: what test processes get, for no particular
// application, in the folder above the resources folder.
ExecutionEnv ToolDetectionEnv(const AgentSettings& settings, const std::string& tempDirectory);

// How long a version or path command may take: a tool that hangs (a first-run prompt, a
// licence question) would otherwise hold the window for good.
inline constexpr SyncCommandLimit kToolCommandLimit{60, 2};

// Runs the command (no shell) to its end: every output line followed by "\n", then "\n", then
// every error line followed by "\n". A command that cannot be started gives just "\n"; one that
// runs past the limit is ended, and what it printed so far counts.
std::string RunAndCapture(const std::string& command, const ExecutionEnv& env,
                          SyncCommandLimit limit = kToolCommandLimit);

struct ToolDetectionResult {
    std::string versionLabel;
    std::string path;  // where `which` found the tool; empty when it did not
};

using CommandRunner = std::function<std::string(const std::string& command)>;
using OutputSink = std::function<void(const std::string& text)>;

// The version step for every tool, then the path step for every tool (18 commands, one at a
// time, through run); what the version steps append goes to append as it comes. One result per
// tool, in table order.
std::vector<ToolDetectionResult> DetectTools(const CommandRunner& run, const OutputSink& append);
