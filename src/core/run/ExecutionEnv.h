// The complete environment handed to every child process the agent starts for tests.
#pragma once

#include <map>
#include <string>

#include "core/config/AgentConfig.h"
#include "core/server/BuildAssignment.h"

struct ExecutionEnv {
    std::string cwd;  // left empty by BuildExecutionEnv; each caller chooses the folder
    std::map<std::string, std::string> vars;  // the child's whole environment, nothing else inherited
};

// The agent's own environment overlaid with the agent settings, the variables configured for
// appName (may be empty: none) and, for a load-test build of appName, the load-test variables.
// tempDirectory becomes TEMP when it names an existing folder. processEnv is the agent process's
// environment (see CurrentProcessEnvironment), passed in so the result depends on nothing else.
ExecutionEnv BuildExecutionEnv(const AgentSettings& cfg, const BuildAssignment& currentBuild,
                               const std::string& appName, const std::string& tempDirectory,
                               const std::map<std::string, std::string>& processEnv);

// The temp folder tests get: the configured one, else $TEMP, else /tmp. The settings are the one
// source: a folder applied on the Settings page reaches the next test.
std::string TempDirectoryFor(const AgentSettings& settings);

// The agent's environment as tests see it when the agent gives them a display of its own:
// DISPLAY names that display whatever the agent's is, and WAYLAND_DISPLAY goes, so that a
// toolkit preferring Wayland does not open the test's windows on the user's desktop. Applied to
// the processEnv of BuildExecutionEnv, so an application's own DISPLAY entry still wins. An
// empty display changes nothing.
void UseTestDisplay(std::map<std::string, std::string>& processEnv, const std::string& display);

// This process's environment, byte for byte.
std::map<std::string, std::string> CurrentProcessEnvironment();
