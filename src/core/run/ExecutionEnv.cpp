/*
 * Layers an environment map for test processes, where a later write replaces an earlier one: the
 * given process environment, fixed agent values, one application's configured entries, load-test
 * values and finally the temp folder. CurrentProcessEnvironment supplies the bottom layer.
 * UseTestDisplay edits that layer, so it has to run before BuildExecutionEnv copies it. The
 * agent's own environment is read here but not changed.
 */
#include "core/run/ExecutionEnv.h"

#include <cstdlib>

#include <filesystem>
#include <system_error>

extern char** environ;

namespace {

const char* const DefaultPath = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const char* const DefaultNodePath = "/usr/local/lib/node_modules";
const char* const ServerSetsBaseUrl = "%SET_BY_SERVER%";

std::string ValueOr(const std::map<std::string, std::string>& vars, const std::string& name,
                    const std::string& fallback) {
    const auto it = vars.find(name);
    return it == vars.end() ? fallback : it->second;
}

}  // namespace

ExecutionEnv BuildExecutionEnv(const AgentSettings& cfg, const BuildAssignment& currentBuild,
                               const std::string& appName, const std::string& tempDirectory,
                               const std::map<std::string, std::string>& processEnv) {
    ExecutionEnv env;
    auto& vars = env.vars;
    vars = processEnv;
    // The agent's own PATH is deliberately not passed on: tests see only what was configured.
    vars["PATH"] = cfg.execution_path.empty() ? DefaultPath : cfg.execution_path;
    vars["TANDREL_SERVER"] = cfg.url;
    vars["AGENT_NAME"] = cfg.name;
    vars["RUN_IN_TANDREL_AGENT"] = "true";
    // Present even when empty: tools that expand $HOME/... must not fall back to odd defaults.
    vars["HOME"] = ValueOr(processEnv, "HOME", "");
    vars["BROWSER"] = cfg.browser;
    vars["BROWSER_HEADLESS"] = cfg.headless ? "true" : "false";
    // An inherited NODE_PATH that is set but empty counts as missing and gets the default; a
    // non-empty one stays.
    if (ValueOr(processEnv, "NODE_PATH", "").empty()) vars["NODE_PATH"] = DefaultNodePath;
    vars["TEMP"] = "/tmp";
    vars["TMP"] = "/tmp";
    vars["TD_TEST_REPORT_DIR"] = cfg.test_results_dir;

    if (!appName.empty()) {
        // Configuration order, so a later entry of the same name wins; may override anything above.
        for (const EnvVarEntry& entry : cfg.environment_variables)
            if (entry.app_name == appName) vars[entry.name] = entry.value;

        if (currentBuild.build_id > 0 && currentBuild.mode == "load_testing" &&
            currentBuild.app_name == appName) {
            vars["LOAD_TEST_REPEAT"] = std::to_string(currentBuild.load_repeat_times_within_test);
            // Read from vars, not processEnv, so that a BASE_URL configured for the application
            // counts. Only an empty value or the "%SET_BY_SERVER%" marker gives way to
            // load_server_url.
            const std::string baseUrl = ValueOr(vars, "BASE_URL", "");
            if (baseUrl.empty() || baseUrl == ServerSetsBaseUrl)
                vars["BASE_URL"] = currentBuild.load_server_url;
        }
    }

    // With the error_code overload a path that cannot be examined counts as no folder instead of
    // throwing. Coming last, an existing folder also replaces a TEMP entry configured for the
    // application.
    std::error_code ec;
    if (!tempDirectory.empty() && std::filesystem::is_directory(tempDirectory, ec))
        vars["TEMP"] = tempDirectory;
    return env;
}

void UseTestDisplay(std::map<std::string, std::string>& processEnv, const std::string& display) {
    if (display.empty()) return;
    processEnv["DISPLAY"] = display;
    processEnv.erase("WAYLAND_DISPLAY");
}

std::map<std::string, std::string> CurrentProcessEnvironment() {
    std::map<std::string, std::string> vars;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const size_t eq = text.find('=');
        // Entries without a name are skipped. The first "=" splits, so "A=b=c" becomes A with the
        // value "b=c".
        if (eq == std::string::npos || eq == 0) continue;
        // getenv() answers with the first of duplicate names; so does the copy.
        vars.emplace(text.substr(0, eq), text.substr(eq + 1));
    }
    return vars;
}

std::string TempDirectoryFor(const AgentSettings& settings) {
    if (!settings.temp_directory.empty()) return settings.temp_directory;
    const char* temp = std::getenv("TEMP");
    // getenv may return null, hence the pointer test first; a TEMP that is set but empty is
    // treated like an unset one.
    return temp && *temp ? temp : "/tmp";
}
