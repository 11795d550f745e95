// Turning a handed-out test script into the command line of its test framework.
#pragma once

#include <cstdint>
#include <string>

// The test in progress. build_id > 0 exactly while a build's test runs; a local verification
// uses a private record with build_id -1.
struct TestRun {
    int64_t build_id = -1;
    int64_t spec_id = 0;
    std::string spec_file;    // as the server gave it, relative to the build's test folder
    std::string script_path;  // absolute: test folder + "/" + spec_file
    std::string command;      // empty when the extension is not supported
    std::string result_file;  // the JUnit XML file the run must leave behind
};

// The framework command for the script (framework chosen by extension, build form when
// run.build_id > 0). Empty when the extension is not supported. Writes the console lines of the
// dotnet and unsupported cases and reads TEST_DLL_PATH from the process environment.
std::string BuildTestCommand(const std::string& scriptPath, const TestRun& run);

// The value unchanged when it holds no blank, tab, quote or backslash; otherwise wrapped in double
// quotes with '"' and '\' escaped, which wxExecute's command splitting turns back into one word.
std::string QuoteCommandArgument(const std::string& value);

// The directory part of the directory part of the path ("/p/features/a.feature" gives "/p"):
// the working folder of Cucumber, Playwright and local verification runs.
std::string ParentOfScriptDir(const std::string& path);
