// <agent><max_screenshots_mb>, and a configuration that cannot be opened named for what it is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/config/AgentConfig.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// An absent or non-numeric value loads as 200, while 0 is kept as 0. Saving an unchanged
// configuration must not add the element, so a file that relied on the default goes on relying on
// it.
TEST(ScreenshotCapConfig, MissingMeans200AndSaveLeavesAFileWithoutIt) {
    TempDir dir;
    struct Row {
        const char* agentXml;
        int expected;
    } rows[] = {
        {"<name>a</name>", 200},
        {"<max_screenshots_mb>50</max_screenshots_mb>", 50},
        {"<max_screenshots_mb>0</max_screenshots_mb>", 0},
        {"<max_screenshots_mb>lots</max_screenshots_mb>", 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.agentXml);
        const std::string path = dir / "agent-config.xml";
        WriteFile(path, std::string("<config><agent>") + row.agentXml + "</agent></config>");
        testsupport::CaptureStdout out;
        AgentConfig config;
        ASSERT_TRUE(config.LoadFile(path)) << config.LoadError();
        EXPECT_EQ(config.max_screenshots_mb, row.expected);
        config.SaveFile(path);
        // Worked out from the row's input, so the check runs both ways: an element that was there
        // stays, even the one holding "lots", and an absent one stays absent.
        const bool hadIt = std::string(row.agentXml).find("max_screenshots_mb") != std::string::npos;
        EXPECT_EQ(ReadFile(path).find("max_screenshots_mb") != std::string::npos, hadIt) << ReadFile(path);
    }
    const std::string path = dir / "agent-config.xml";
    WriteFile(path, "<config><agent><name>a</name></agent></config>");
    AgentConfig config;
    ASSERT_TRUE(config.LoadFile(path));
    // A value other than the default has to be written although the file has no such element, or
    // the change would be lost at the next load.
    config.max_screenshots_mb = 75;
    config.SaveFile(path);
    AgentConfig again;
    ASSERT_TRUE(again.LoadFile(path));
    EXPECT_EQ(again.max_screenshots_mb, 75);
}

TEST(ConfigLoadError, NamesWhyTheFileCouldNotBeOpened) {
    TempDir dir;
    testsupport::CaptureStdout out;
    AgentConfig config;
    EXPECT_FALSE(config.LoadFile(dir / "missing.xml"));
    EXPECT_EQ(config.LoadError(), "cannot be read: No such file or directory");
    // Permission bits do not stop root from opening a file, so mode 0 would cause no failure. The
    // missing-file checks above have already run by then.
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    const std::string locked = dir / "locked.xml";
    WriteFile(locked, "<config/>");
    chmod(locked.c_str(), 0);
    // The same object is used again, so this error must replace the one from the missing file.
    EXPECT_FALSE(config.LoadFile(locked));
    EXPECT_EQ(config.LoadError(), "cannot be read: Permission denied");
}
