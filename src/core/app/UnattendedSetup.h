// `--configure`: writes the server URL, the agent name and environment entries into
// agent-config.xml without a window, keeping everything else in the file.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct AppEnvAssignment {
    std::string app;
    std::string name;
    std::string value;
};

struct ConfigureRequest {
    std::string server;
    std::string name;
    std::vector<std::string> appEnv;  // APP:VAR=VALUE, as given
};

struct ConfigureOutcome {
    int exitStatus = 0;                // 0 written (or nothing to change), 1 file unusable, 2 invalid value
    std::vector<std::string> changes;  // one line each, no secret values
    std::string error;                 // why, when exitStatus != 0
};

// APP:VAR=VALUE split at the first ':' and the following first '='; white space around the
// application and variable names is dropped. Empty when malformed, with `why` set.
std::optional<AppEnvAssignment> ParseAppEnv(const std::string& text, std::string& why);

// A variable name a shell and the environment accept: letters, digits and '_', not starting
// with a digit.
bool IsValidVariableName(const std::string& name);

// Applies the request to the file at `path` (created from `samplePath` when missing, or from
// nothing when that is missing too). Nothing is written unless every value is valid.
ConfigureOutcome ConfigureAgentFile(const std::string& path, const ConfigureRequest& request,
                                    const std::string& samplePath, const std::string& defaultResultsDir);

// The action for the command line: prints the changes on standard output, or the reason on
// standard error; returns the exit status.
int RunConfigureAction(const ConfigureRequest& request);
