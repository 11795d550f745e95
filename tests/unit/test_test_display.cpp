// The display the agent gives its tests, as it reaches a test's environment.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "core/run/ExecutionEnv.h"

namespace {

using Env = std::map<std::string, std::string>;

// Returns an optional so that a variable that is absent differs from one set to an empty string;
// the Wayland rows need it to be absent.
std::optional<std::string> ValueOf(const Env& vars, const std::string& name) {
    const auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
}

TEST(UseTestDisplay, ReachesTheTestOverTheAgentsOwnDisplay) {
    struct Row {
        const char* name;
        // What the agent's own process would have in its environment.
        Env process;
        // Empty means the agent has no display of its own, and the process environment then stays
        // as it was.
        std::string display;
        bool appSetsDisplay;  // the application configures DISPLAY=:99 for its tests
        std::optional<std::string> wantDisplay;
        std::optional<std::string> wantWayland;
    };
    const Env desktop = {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"HOME", "/home/ci"}};
    const Env service = {{"HOME", "/home/ci"}};
    const Row rows[] = {
        {"no display of the agent's: the desktop's stays", desktop, "", false, ":0", "wayland-0"},
        {"no display of the agent's on a service: none", service, "", false, std::nullopt, std::nullopt},
        {"the agent's display replaces the desktop's, Wayland goes", desktop, ":7", false, ":7",
         std::nullopt},
        {"the agent's display on a service", service, ":7", false, ":7", std::nullopt},
        {"an application's own DISPLAY still wins", desktop, ":7", true, ":99", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AgentSettings settings;
        if (row.appSetsDisplay) settings.environment_variables.push_back({"Shop", "DISPLAY", ":99", 0});
        // A copy, because UseTestDisplay changes the map it is given.
        Env process = row.process;
        UseTestDisplay(process, row.display);
        // The order decides who wins: the test display is put into the process environment first,
        // then the application's variables are laid over it. With :0 from the desktop, :7 from the
        // agent and :99 from Shop, the test sees :99.
        const ExecutionEnv env = BuildExecutionEnv(settings, BuildAssignment{}, "Shop", "", process);
        EXPECT_EQ(ValueOf(env.vars, "DISPLAY"), row.wantDisplay);
        EXPECT_EQ(ValueOf(env.vars, "WAYLAND_DISPLAY"), row.wantWayland);
        // Unrelated variables must come through unchanged in every row.
        EXPECT_EQ(ValueOf(env.vars, "HOME"), "/home/ci");
    }
}

}  // namespace
