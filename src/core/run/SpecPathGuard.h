// The checks a test handed out by the server passes before anything is started for it. The
// server names the test script; nothing derived from that name may reach a tool as an option,
// and the script must lie inside the build's checkout folder once links are resolved.
#pragma once

#include <string>
#include <vector>

#include "core/run/TestExecutor.h"

// The values BuildTestCommand takes from the script path or the spec file, one per word (or per
// option value) of the command: the script path for RSpec, Cucumber, pytest and Mocha, the name
// filter for Playwright, the build file and the test name for Ant, nothing for dotnet.
std::vector<std::string> SpecDerivedArguments(const std::string& scriptPath, const TestRun& run);

// Why the test must not be run, or empty when it may: a derived argument that starts with '-',
// or a script whose resolved path (links resolved, "../" folded) is not inside checkoutDir.
std::string RefuseSpec(const TestRun& run, const std::string& checkoutDir);

// True when path, resolved, is root or lies below it (root resolved as well).
bool IsInsideFolder(const std::string& path, const std::string& root);
