// The environment every test child process receives.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/run/ExecutionEnv.h"
#include "support/TestSupport.h"

namespace {

using Env = std::map<std::string, std::string>;
using Want = std::vector<std::pair<std::string, std::optional<std::string>>>;  // nullopt: must be absent

// Expected when neither the settings nor the application give a PATH. The agent's own inherited
// PATH is not passed on.
const char* const DefaultPath = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Leaves execution_path unset, so a case sees the default PATH unless it configures one.
AgentSettings BaseSettings() {
    AgentSettings cfg;
    cfg.url = "http://ci.example:3618";
    cfg.name = "agent-7";
    cfg.browser = "firefox";
    cfg.headless = false;
    cfg.test_results_dir = "/var/results";
    return cfg;
}

// A build that meets the conditions for the load-test variables when the application matches:
// load-testing mode, a non-zero id and an application name. The negative cases below break one
// condition at a time.
BuildAssignment LoadBuild(const std::string& app) {
    BuildAssignment build;
    build.build_id = 12;
    build.mode = "load_testing";
    build.app_name = app;
    build.load_repeat_times_within_test = 5;
    build.load_server_url = "http://load:8080";
    return build;
}

// The last member is the entry's position, taken from the list size before the push: 0, 1, 2 and
// so on.
void AddEntry(AgentSettings& cfg, const std::string& app, const std::string& name, const std::string& value) {
    cfg.environment_variables.push_back(
        {app, name, value, static_cast<int>(cfg.environment_variables.size())});
}

// One row of the table: what goes into BuildExecutionEnv and which variables to look for in its
// result.
struct EnvCase {
    const char* name;
    std::function<void(AgentSettings&)> configure;
    BuildAssignment build;
    std::string app;
    bool tempDirExists;  // tempDirectory argument: an existing folder, or a path that does not exist
    // The inherited environment is passed in as a map, so the results do not depend on the machine
    // that runs the tests.
    Env process;
    // Only the variables listed here are checked; others in the result are ignored.
    Want want;
};

// Covers which source wins for each variable. Agent settings go over the inherited environment,
// the application's entries go over both, and an existing temporary folder overrides TEMP last of
// all. NODE_PATH and BASE_URL differ: a non-empty inherited NODE_PATH is kept, and the load-test
// URL only fills in a BASE_URL that is absent, empty or the server placeholder.
TEST(BuildExecutionEnv, Table) {
    testsupport::TempDir temp;
    // Lies inside the fresh temporary folder and is never created, so it stands for a path that
    // does not exist.
    const std::string missingTemp = temp / "missing";
    const Env agentEnv = {{"PATH", "/opt/agent/bin"}, {"HOME", "/home/ci"}, {"LANG", "C.UTF-8"}};
    const auto none = [](AgentSettings&) {};
    const BuildAssignment noBuild;

    const std::vector<EnvCase> cases = {
        {"agent settings over an inherited environment",
         none,
         noBuild,
         "",
         false,
         agentEnv,
         {{"PATH", DefaultPath},
          {"LANG", "C.UTF-8"},
          {"TANDREL_SERVER", "http://ci.example:3618"},
          {"AGENT_NAME", "agent-7"},
          {"RUN_IN_TANDREL_AGENT", "true"},
          {"HOME", "/home/ci"},
          {"BROWSER", "firefox"},
          {"BROWSER_HEADLESS", "false"},
          {"NODE_PATH", "/usr/local/lib/node_modules"},
          {"TEMP", "/tmp"},
          {"TMP", "/tmp"},
          {"TD_TEST_REPORT_DIR", "/var/results"},
          {"LOAD_TEST_REPEAT", std::nullopt},
          {"BASE_URL", std::nullopt}}},
        {"configured PATH and headless",
         [](AgentSettings& c) {
             c.execution_path = "/opt/tools/bin:/usr/bin";
             c.headless = true;
         },
         noBuild,
         "",
         false,
         agentEnv,
         {{"PATH", "/opt/tools/bin:/usr/bin"}, {"BROWSER_HEADLESS", "true"}}},
        {"no HOME gives an empty one",
         none,
         noBuild,
         "",
         false,
         {{"USER", "ci"}},
         {{"HOME", ""}, {"USER", "ci"}}},
        {"inherited NODE_PATH is kept",
         none,
         noBuild,
         "",
         false,
         {{"NODE_PATH", "/srv/node"}},
         {{"NODE_PATH", "/srv/node"}}},
        {"empty NODE_PATH gets the default",
         none,
         noBuild,
         "",
         false,
         {{"NODE_PATH", ""}},
         {{"NODE_PATH", "/usr/local/lib/node_modules"}}},
        {"application PATH replaces the configured one for that application only",
         [](AgentSettings& c) {
             c.execution_path = "/cfg/bin";
             // The Blog entry comes second, so code that ignored the application name would end up
             // with /blog/bin.
             AddEntry(c, "Shop", "PATH", "/shop/bin");
             AddEntry(c, "Blog", "PATH", "/blog/bin");
         },
         noBuild,
         "Shop",
         false,
         agentEnv,
         {{"PATH", "/shop/bin"}}},
        {"no application: no application variables",
         [](AgentSettings& c) { AddEntry(c, "Shop", "PATH", "/shop/bin"); },
         noBuild,
         "",
         false,
         agentEnv,
         {{"PATH", DefaultPath}}},
        {"application names match case-sensitively",
         [](AgentSettings& c) { AddEntry(c, "Shop", "SHOP_USER", "alice"); },
         noBuild,
         "shop",
         false,
         agentEnv,
         {{"SHOP_USER", std::nullopt}}},
        {"later entry of the same name wins",
         [](AgentSettings& c) {
             AddEntry(c, "Shop", "SHOP_USER", "alice");
             // Another application's entry between the two must not take part: Shop gets alice,
             // then bob, and never carol.
             AddEntry(c, "Blog", "SHOP_USER", "carol");
             AddEntry(c, "Shop", "SHOP_USER", "bob");
         },
         noBuild,
         "Shop",
         false,
         agentEnv,
         {{"SHOP_USER", "bob"}}},
        {"application may replace agent variables, TMP included",
         [](AgentSettings& c) {
             // This row passes the missing temporary folder, which is why the application's TEMP
             // survives here but not in the next row.
             AddEntry(c, "Shop", "BROWSER", "safari");
             AddEntry(c, "Shop", "TMP", "/shop/tmp");
             AddEntry(c, "Shop", "TEMP", "/shop/temp");
         },
         noBuild,
         "Shop",
         false,
         agentEnv,
         {{"BROWSER", "safari"}, {"TMP", "/shop/tmp"}, {"TEMP", "/shop/temp"}}},
        {"existing temporary folder replaces even the application's TEMP",
         [](AgentSettings& c) { AddEntry(c, "Shop", "TEMP", "/shop/temp"); },
         noBuild,
         "Shop",
         true,
         agentEnv,
         {{"TEMP", temp.path()}, {"TMP", "/tmp"}}},
        {"missing temporary folder is ignored", none, noBuild, "", false, agentEnv, {{"TEMP", "/tmp"}}},
        {"load-test build of the application",
         none,
         LoadBuild("Shop"),
         "Shop",
         false,
         agentEnv,
         {{"LOAD_TEST_REPEAT", "5"}, {"BASE_URL", "http://load:8080"}}},
        {"load-test build replaces %SET_BY_SERVER%",
         [](AgentSettings& c) { AddEntry(c, "Shop", "BASE_URL", "%SET_BY_SERVER%"); },
         LoadBuild("Shop"),
         "Shop",
         false,
         agentEnv,
         {{"LOAD_TEST_REPEAT", "5"}, {"BASE_URL", "http://load:8080"}}},
        {"load-test build keeps the application's own BASE_URL",
         [](AgentSettings& c) { AddEntry(c, "Shop", "BASE_URL", "http://staging"); },
         LoadBuild("Shop"),
         "Shop",
         false,
         agentEnv,
         {{"LOAD_TEST_REPEAT", "5"}, {"BASE_URL", "http://staging"}}},
        {"load-test build replaces an empty BASE_URL",
         [](AgentSettings& c) { AddEntry(c, "Shop", "BASE_URL", ""); },
         LoadBuild("Shop"),
         "Shop",
         false,
         agentEnv,
         {{"BASE_URL", "http://load:8080"}}},
        {"inherited BASE_URL survives a load-test build",
         none,
         LoadBuild("Shop"),
         "Shop",
         false,
         {{"BASE_URL", "http://from-agent"}},
         {{"BASE_URL", "http://from-agent"}, {"LOAD_TEST_REPEAT", "5"}}},
        {"functional build gets no load-test variables",
         none,
         [] {
             // Called in place to build the row's value. Only the mode differs from a working
             // load-test build, so the missing variables can be put down to it.
             BuildAssignment b = LoadBuild("Shop");
             b.mode = "functional_testing";
             return b;
         }(),
         "Shop",
         false,
         agentEnv,
         {{"LOAD_TEST_REPEAT", std::nullopt}, {"BASE_URL", std::nullopt}}},
        {"load-test build of another application",
         none,
         LoadBuild("Blog"),
         "Shop",
         false,
         agentEnv,
         {{"LOAD_TEST_REPEAT", std::nullopt}, {"BASE_URL", std::nullopt}}},
        {"load-test build that is no longer current",
         none,
         [] {
             // A build id of 0 means no current build, so the remaining load-test fields must be
             // disregarded.
             BuildAssignment b = LoadBuild("Shop");
             b.build_id = 0;
             return b;
         }(),
         "Shop",
         false,
         agentEnv,
         {{"LOAD_TEST_REPEAT", std::nullopt}}},
        {"load-test build, no application named",
         none,
         LoadBuild("Shop"),
         "",
         false,
         agentEnv,
         {{"LOAD_TEST_REPEAT", std::nullopt}}},
    };

    for (const EnvCase& c : cases) {
        SCOPED_TRACE(c.name);
        AgentSettings cfg = BaseSettings();
        // Each case changes its own fresh copy of the settings, so no entry carries over to the
        // next case.
        c.configure(cfg);
        const ExecutionEnv env =
            BuildExecutionEnv(cfg, c.build, c.app, c.tempDirExists ? temp.path() : missingTemp, c.process);
        // The working directory is left empty in every case; this function does not choose one.
        EXPECT_EQ(env.cwd, "");
        for (const auto& [name, value] : c.want) {
            SCOPED_TRACE(name);
            const auto it = env.vars.find(name);
            // An absent variable is different from an empty one: the "no HOME" case wants HOME
            // present with an empty value.
            if (!value) {
                // The streamed text is evaluated only when the check fails, and then the iterator
                // points at a real entry, so end() is not dereferenced.
                EXPECT_TRUE(it == env.vars.end()) << "unexpected value " << it->second;
            } else if (it == env.vars.end()) {
                // Not fatal, so the remaining variables of the case are still checked.
                ADD_FAILURE() << "missing";
            } else {
                EXPECT_EQ(it->second, *value);
            }
        }
    }
}

// The odd value holds a second equals sign, a space, a tab and a two-byte UTF-8 character.
// Splitting an entry anywhere but at its first equals sign would break the name or the value.
TEST(CurrentProcessEnvironment, CopiesValuesByteForByte) {
    testsupport::ScopedEnv odd("TANDREL_TEST_ODD_VALUE", "a=b c\t\xc3\xa9");
    testsupport::ScopedEnv gone("TANDREL_TEST_UNSET", nullptr);
    const Env env = CurrentProcessEnvironment();
    // Has to be an ASSERT, because at() below throws when the name is missing.
    ASSERT_EQ(env.count("TANDREL_TEST_ODD_VALUE"), 1u);
    EXPECT_EQ(env.at("TANDREL_TEST_ODD_VALUE"), "a=b c\t\xc3\xa9");
    EXPECT_EQ(env.count("TANDREL_TEST_UNSET"), 0u);
}

}  // namespace
