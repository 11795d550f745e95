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
#include "core/run/Framework.h"
#include "core/run/process/SyncCommand.h"

// A tool the Frameworks tab checks: git, each framework of the framework table, the browser
// drivers. Frameworks bring their check with their table entry.
using ToolInfo = ToolCheck;

// The tools, in the order in which detection handles them: git, the frameworks (in the order of
// the framework table), then the browser drivers.
const std::vector<ToolInfo>& DetectableTools();
// The tool with this id; throws std::logic_error for an unknown one.
const ToolInfo& InfoOf(const std::string& id);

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
VersionReading ReadToolVersion(const ToolInfo& tool, const std::string& output);
VersionReading ReadToolVersion(const std::string& id, const std::string& output);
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

// What a command left: its output as RunAndCapture puts it, and its exit code (-1: it could not
// be started).
struct CapturedCommand {
    std::string output;
    int exitCode = 0;
    CapturedCommand() = default;
    // A bare text is what a command that succeeded printed (test runners return just that).
    CapturedCommand(std::string text, int code = 0) : output(std::move(text)), exitCode(code) {}  // NOLINT
    CapturedCommand(const char* text, int code = 0) : output(text), exitCode(code) {}             // NOLINT
};

// Runs the command (no shell) to its end: every output line followed by "\n", then "\n", then
// every error line followed by "\n". A command that cannot be started gives just "\n"; one that
// runs past the limit is ended, and what it printed so far counts.
CapturedCommand RunCapturing(const std::string& command, const ExecutionEnv& env,
                             SyncCommandLimit limit = kToolCommandLimit);
std::string RunAndCapture(const std::string& command, const ExecutionEnv& env,
                          SyncCommandLimit limit = kToolCommandLimit);

// What a row of the Frameworks tab says about its tool.
enum class ToolState {
    Found,         // a version was read
    Unrecognised,  // the tool answered, but with no version the row knows how to read
    NotInstalled,  // not on the PATH, or its version command failed (npx without Playwright)
};

struct ToolDetectionResult {
    std::string versionLabel;  // what ReadToolVersion read (the row's unrecognised text when none)
    std::string path;          // where `which` found the tool; empty when it did not or it is not installed
    ToolState state = ToolState::NotInstalled;
};

using CommandRunner = std::function<CapturedCommand(const std::string& command)>;
using OutputSink = std::function<void(const std::string& text)>;

// The version step for every tool, then the path step for every tool (two commands a tool, one
// at a time, through run); what the version steps append goes to append as it comes. One
// result per tool, in table order.
std::vector<ToolDetectionResult> DetectTools(const CommandRunner& run, const OutputSink& append);
