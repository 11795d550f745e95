// The time-limit and kill-grace settings: loading (missing, odd and out-of-range values), the
// checks of the Settings page, and saving (created when missing, other elements kept).
#include <gtest/gtest.h>

#include "core/config/AgentConfig.h"
#include "core/config/RunLimits.h"
#include "core/settings/SettingsForm.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Places the caller's elements inside <agent>, between the name and custom_thing. The latter is
// there so that the save test can see an element unrelated to the limits survive a rewrite.
std::string ConfigWith(const std::string& agentInner) {
    return "<?xml version=\"1.0\"?>\n<config>\n<master><url>http://ci.example:8080</url></master>\n"
           "<agent start_on_launch=\"false\"><name>a1</name>" +
           agentInner + "<custom_thing>kept</custom_thing></agent>\n</config>\n";
}

}  // namespace

// Each setting falls back on its own: a missing, empty, negative or non-numeric value gives its
// default, 3600 or 10, and 0 is kept as a real value. Too large is handled in two ways: a grace of
// 3600 is cut to 600, while a timeout of 99999999999 does not fit an int and becomes the default,
// not the largest int.
TEST(RunLimits, LoadTable) {
    TempDir dir;
    ScopedEnv env("TANDREL_AGENT_CONFIG_DIR", dir.path().c_str());
    struct Row {
        const char* name;
        std::string inner;
        int timeout, grace;
    } rows[] = {
        {"missing: the defaults", "", 3600, 10},
        {"given", "<test_timeout>120</test_timeout><kill_grace>3</kill_grace>", 120, 3},
        {"0: no limit, no grace", "<test_timeout>0</test_timeout><kill_grace>0</kill_grace>", 0, 0},
        {"blanks around", "<test_timeout> 90 </test_timeout><kill_grace>\n5\n</kill_grace>", 90, 5},
        {"grace above 600 is cut to 600", "<kill_grace>3600</kill_grace>", 3600, 600},
        {"not numbers: the defaults", "<test_timeout>1h</test_timeout><kill_grace>-5</kill_grace>", 3600, 10},
        {"empty elements: the defaults", "<test_timeout></test_timeout><kill_grace/>", 3600, 10},
        {"beyond int: the default", "<test_timeout>99999999999</test_timeout>", 3600, 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(dir / "agent-config.xml", ConfigWith(row.inner));
        // A new object for each row, so that a value loaded by the row before cannot pass for a
        // default.
        AgentConfig config;
        ASSERT_TRUE(config.LoadFile(dir / "agent-config.xml"));
        EXPECT_EQ(config.test_timeout, row.timeout);
        EXPECT_EQ(config.kill_grace, row.grace);
    }
}

TEST(RunLimits, SaveCreatesTheElementsAndKeepsTheRest) {
    TempDir dir;
    // Load and Save get no path below, so they find the file through this variable; it has to be
    // set before Load.
    ScopedEnv env("TANDREL_AGENT_CONFIG_DIR", dir.path().c_str());
    WriteFile(dir / "agent-config.xml", ConfigWith(""));
    AgentConfig config;
    ASSERT_TRUE(config.Load());
    config.test_timeout = 45;
    config.kill_grace = 7;
    config.Save();
    std::string saved = ReadFile(dir / "agent-config.xml");
    EXPECT_NE(saved.find("<test_timeout>45</test_timeout>"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<kill_grace>7</kill_grace>"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<custom_thing>kept</custom_thing>"), std::string::npos);

    // Read back into a second object, which proves that the values came from the file and not from
    // memory.
    AgentConfig again;
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(again.test_timeout, 45);
    EXPECT_EQ(again.kill_grace, 7);
    // A second save changes the elements in place rather than adding more.
    again.test_timeout = 0;
    again.Save();
    saved = ReadFile(dir / "agent-config.xml");
    EXPECT_NE(saved.find("<test_timeout>0</test_timeout>"), std::string::npos);
    // The inner find gives the first tag and the outer search starts one character after it, so
    // npos means there is no second element.
    EXPECT_EQ(saved.find("<test_timeout>", saved.find("<test_timeout>") + 1), std::string::npos);
}

// The page is stricter than loading: a grace of 601 is refused here, not cut, and an empty field
// is an error, not a default. Blanks around a number pass, a sign does not. 2147483648 is one more
// than a 32-bit int holds. With both fields wrong, the timeout message comes first.
TEST(RunLimits, SettingsPageChecks) {
    const std::string timeoutMessage = "Test time limit must be a whole number of seconds (0 for no limit).";
    const std::string graceMessage = "Kill grace must be a whole number of seconds from 0 to 600.";
    struct Row {
        std::string timeout, grace;
        std::vector<std::string> messages;
    } rows[] = {
        {"3600", "10", {}},
        {"0", "0", {}},
        {" 120 ", "600", {}},
        {"", "10", {timeoutMessage}},
        {"-1", "10", {timeoutMessage}},
        {"1.5", "10", {timeoutMessage}},
        {"10s", "601", {timeoutMessage, graceMessage}},
        {"3600", "", {graceMessage}},
        {"3600", "+3", {graceMessage}},
        {"2147483648", "10", {timeoutMessage}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("'" + row.timeout + "' / '" + row.grace + "'");
        EXPECT_EQ(CheckRunLimitFields(row.timeout, row.grace), row.messages);
    }
}

// The form holds text and the settings hold ints, so Apply converts: " 90" loses its blank and
// becomes 90.
TEST(RunLimits, ApplyWritesCheckedValues) {
    AgentSettings settings;
    SettingsForm form;
    form.testTimeout = " 90";
    form.killGrace = "0";
    ApplySettingsForm(form, settings);
    EXPECT_EQ(settings.test_timeout, 90);
    EXPECT_EQ(settings.kill_grace, 0);
}
