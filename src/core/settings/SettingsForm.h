// What the Settings page's Apply does with the values typed into it: the checks, the clean-ups and
// how they land in the settings record. Plain values in and out, so the rules run without a window.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/config/AgentConfig.h"

// One pre-build command row as the page shows it.
struct CommandRowForm {
    int appSelection = 0;          // index in the row's application choice; 0 "all apps", -1 none
    std::string appSelectionText;  // the text of that item
    std::string command;
    bool enabled = false;
    bool runInBackground = false;
    bool runBeforeEachTest = false;
};

// The three cells of one environment-list row, as stored in the list (with their leading blank).
struct EnvRowCells {
    std::string app;
    std::string name;
    std::string value;
};

// Everything Apply reads from the page.
struct SettingsForm {
    std::string url;
    std::string agentName;
    bool startOnLaunch = false;
    bool immediateNextTest = false;
    int buildCheckInterval = 5;
    int idleCheckInterval = 15;
    std::string testResultsDir;
    bool archive = true;
    std::string executionPath;
    std::string rspecCommand;
    std::string cucumberCommand;
    std::string mochaJsCommand;
    std::string pytestCommand;
    std::string npxCommand;
    std::vector<CommandRowForm> commands;  // the page has six
    std::vector<EnvRowCells> envRows;
    bool headless = false;
    std::string tempDirectory;
    // As typed; CheckRunLimitFields tells whether they are usable.
    std::string testTimeout = "3600";
    std::string killGrace = "10";
    // Log rotation size and archive limits, as typed; CheckRetentionFields tells whether usable.
    std::string logMaxMb = "10";
    std::string archiveMaxMb = "2048";
    std::string archiveKeepDays = "0";
};

// Field by field; the page has unapplied edits when its form differs from the one last applied.
bool SameSettingsForm(const SettingsForm& a, const SettingsForm& b);

struct SettingsCheck {
    // In the order server URL, agent name, results folder; nothing may be saved while any exists.
    std::vector<std::string> messages;
    // What the results-folder field shows after its trailing separator was cut or it was made
    // absolute; empty when the field keeps its text.
    std::optional<std::string> correctedResultsDir;
};

// Checks the three required fields; the results folder is also normalised (environment
// variables, "~", "." and "..", made absolute) and its parent folder must exist.
SettingsCheck CheckSettingsForm(const std::string& url, const std::string& agentName,
                                const std::string& resultsDir);

// The test time limit and the kill grace: whole numbers of seconds ≥ 0, the grace at most 600.
// One message per unusable field, in that order.
std::vector<std::string> CheckRunLimitFields(const std::string& testTimeout, const std::string& killGrace);

// The server URL as saved: blanks around a pasted URL dropped.
std::string TrimUrl(const std::string& typed);

// A note for the user when the typed agent name is saved changed ("lab pc 01" is saved as
// "labpc01"); empty when it is saved as typed.
std::string AgentNameChangeNote(const std::string& typed);

// Why tests could not write into the results folder (it cannot be created, or a file cannot be
// made in it), naming the folder; empty when they can. Creates the folder when missing.
std::string ResultsFolderProblem(const std::string& folder);

// Log size limit: whole MiB >= 1; archive size (MiB) and age (days): whole numbers >= 0, 0 no limit.
std::vector<std::string> CheckRetentionFields(const std::string& logMaxMb, const std::string& archiveMaxMb,
                                              const std::string& archiveKeepDays);

// The messages as one text, each followed by a line break.
std::string JoinMessages(const std::vector<std::string>& messages);

// Trailing white space removed, then every blank and tab.
std::string CleanAgentName(const std::string& typed);

// The entries of the environment list in row order, duplicates kept. Rows lacking an application
// or a variable name (leading white space aside) are dropped; their index still counts as a position.
std::vector<EnvVarEntry> EnvironmentEntriesFromRows(const std::vector<EnvRowCells>& rows);

// Writes a checked form into the settings (the browser is not on the form: it is written at
// the click).
void ApplySettingsForm(const SettingsForm& form, AgentSettings& settings);

std::string TrimTrailingWhiteSpace(const std::string& text);
std::string TrimLeadingWhiteSpace(const std::string& text);
