// agent-config.xml as a user or an older version may have left it; a loaded configuration that
// is saved and loaded again must come back with the same settings.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "core/config/AgentConfig.h"

namespace {

bool SameSettings(const AgentSettings& a, const AgentSettings& b) {
    if (a.url != b.url || a.name != b.name || a.start_on_launch != b.start_on_launch ||
        a.idle_check_interval != b.idle_check_interval || a.build_check_interval != b.build_check_interval ||
        a.browser != b.browser || a.headless != b.headless || a.test_results_dir != b.test_results_dir ||
        a.archive != b.archive || a.execution_path != b.execution_path ||
        a.temp_directory != b.temp_directory)
        return false;
    if (a.environment_variables.size() != b.environment_variables.size()) return false;
    for (size_t i = 0; i < a.environment_variables.size(); ++i) {
        const EnvVarEntry& x = a.environment_variables[i];
        const EnvVarEntry& y = b.environment_variables[i];
        if (x.app_name != y.app_name || x.name != y.name || x.value != y.value) return false;
    }
    if (a.pre_build_commands.size() != b.pre_build_commands.size()) return false;
    for (size_t i = 0; i < a.pre_build_commands.size(); ++i) {
        const PreBuildCommand& x = a.pre_build_commands[i];
        const PreBuildCommand& y = b.pre_build_commands[i];
        if (x.app_name != y.app_name || x.command != y.command || x.enabled != y.enabled ||
            x.run_in_background != y.run_in_background ||
            x.run_before_each_test_script != y.run_before_each_test_script)
            return false;
    }
    return a.rspec_command == b.rspec_command && a.cucumber_command == b.cucumber_command &&
           a.mocha_js_command == b.mocha_js_command && a.pytest_command == b.pytest_command;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInitialise();
    const std::string path = WriteScratchFile("agent-config.xml", data, size);
    AgentConfig config;
    bool loaded = false;
    try {
        loaded = config.LoadFile(path);
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const std::out_of_range&) {
        return 0;
    }
    if (!loaded) return 0;
    const std::string saved = FuzzScratchDir() + "/saved-config.xml";
    config.SaveFile(saved);
    AgentConfig again;
    if (!again.LoadFile(saved)) std::abort();
    if (!SameSettings(config, again)) std::abort();
    return 0;
}
