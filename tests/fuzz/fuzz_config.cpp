// agent-config.xml as a user or an older version may have left it; a loaded configuration that
// is saved and loaded again must come back with the same settings.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "core/config/AgentConfig.h"
#include "core/config/ControlCharacters.h"

namespace {

// The first setting that differs, as "name: first | second"; empty when all are equal.
std::string FirstDifference(const AgentSettings& a, const AgentSettings& b) {
    // Doubles as the stop signal: once it is filled, text() ignores later differences and the
    // loops below end.
    std::string found;
    auto text = [&](const char* name, const std::string& x, const std::string& y) {
        if (found.empty() && x != y) found = std::string(name) + ": '" + x + "' | '" + y + "'";
    };
    auto flag = [&](const char* name, bool x, bool y) {
        // Flags go through text() too, so a difference reads like "headless: 'true' | 'false'".
        text(name, x ? "true" : "false", y ? "true" : "false");
    };
    text("url", a.url, b.url);
    text("name", a.name, b.name);
    flag("start_on_launch", a.start_on_launch, b.start_on_launch);
    text("idle_check_interval", std::to_string(a.idle_check_interval), std::to_string(b.idle_check_interval));
    text("build_check_interval", std::to_string(a.build_check_interval),
         std::to_string(b.build_check_interval));
    text("browser", a.browser, b.browser);
    flag("headless", a.headless, b.headless);
    text("test_results_dir", a.test_results_dir, b.test_results_dir);
    flag("archive", a.archive, b.archive);
    text("execution_path", a.execution_path, b.execution_path);
    text("temp_directory", a.temp_directory, b.temp_directory);
    text("rspec_command", a.rspec_command, b.rspec_command);
    text("cucumber_command", a.cucumber_command, b.cucumber_command);
    text("mocha_js_command", a.mocha_js_command, b.mocha_js_command);
    text("pytest_command", a.pytest_command, b.pytest_command);
    // The sizes are compared before the elements. With 2 entries against 1, found becomes
    // "entries: '2' | '1'" and the loop below never starts, so b is not indexed past its end.
    text("entries", std::to_string(a.environment_variables.size()),
         std::to_string(b.environment_variables.size()));
    for (size_t i = 0; found.empty() && i < a.environment_variables.size(); ++i) {
        const EnvVarEntry& x = a.environment_variables[i];
        const EnvVarEntry& y = b.environment_variables[i];
        text("entry app_name", x.app_name, y.app_name);
        text("entry name", x.name, y.name);
        text("entry value", x.value, y.value);
    }
    // The same guard as for the entries: unequal counts fill found and keep the next loop from
    // running.
    text("commands", std::to_string(a.pre_build_commands.size()),
         std::to_string(b.pre_build_commands.size()));
    for (size_t i = 0; found.empty() && i < a.pre_build_commands.size(); ++i) {
        const PreBuildCommand& x = a.pre_build_commands[i];
        const PreBuildCommand& y = b.pre_build_commands[i];
        text("command app_name", x.app_name, y.app_name);
        text("command", x.command, y.command);
        flag("command enabled", x.enabled, y.enabled);
        flag("command run_in_background", x.run_in_background, y.run_in_background);
        flag("command run_before_each_test_script", x.run_before_each_test_script,
             y.run_before_each_test_script);
    }
    return found;
}

}  // namespace

// Loads the input as a configuration, saves it, loads the saved file into a second object and
// compares the two. Input that the first load rejects ends the run quietly; after that, a failure
// aborts unless the save was refused over control characters.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInitialise();
    const std::string path = WriteScratchFile("agent-config.xml", data, size);
    AgentConfig config;
    bool loaded = false;
    try {
        // Only these two exception types count as a rejection of the input. Another type leaves
        // the function and stops the fuzzer.
        loaded = config.LoadFile(path);
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const std::out_of_range&) {
        return 0;
    }
    if (!loaded) return 0;
    const std::string saved = FuzzScratchDir() + "/saved-config.xml";
    // The name is the same in every run of the process. Removing the old file keeps an earlier
    // run's result from being read back as this one's.
    std::remove(saved.c_str());
    std::string why;
    if (!config.SaveFile(saved, &why)) {
        // A value the file cannot hold is refused with its reason; any other refusal is a fault.
        if (ControlCharacterProblems(config.Settings()).empty()) {
            std::fprintf(stderr, "a loaded configuration could not be saved: %s\n", why.c_str());
            std::abort();
        }
        return 0;
    }
    AgentConfig again;
    // This load stands outside a try block on purpose of the check: the program wrote the file
    // itself, so an exception here is a finding, just as a false return is.
    if (!again.LoadFile(saved)) std::abort();
    // The loaded configuration goes first, so the left value in the message is the one before
    // saving.
    const std::string difference = FirstDifference(config, again);
    if (!difference.empty()) {
        std::fprintf(stderr, "saved and loaded again, the settings differ in %s\n", difference.c_str());
        std::abort();
    }
    return 0;
}
