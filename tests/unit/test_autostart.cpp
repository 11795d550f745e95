// The login autostart entry: where it goes, how the program is named on its Exec line, and
// writing/removing it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/config/AppPaths.h"
#include "core/config/Autostart.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// XDG_CONFIG_HOME counts only when it is an absolute path. Unset, empty and relative values all
// fall back to .config under HOME.
TEST(Autostart, FolderFollowsXdgConfigHomeElseHome) {
    struct Row {
        const char* name;
        const char* xdg;  // nullptr: unset
        const char* want;
    };
    const Row rows[] = {
        {"set", "/cfg", "/cfg/autostart/tandrel-agent.desktop"},
        {"unset", nullptr, "/home/u/.config/autostart/tandrel-agent.desktop"},
        {"empty", "", "/home/u/.config/autostart/tandrel-agent.desktop"},
        {"relative (invalid by the XDG rule)", "cfg", "/home/u/.config/autostart/tandrel-agent.desktop"},
    };
    // HOME is pinned for the whole table so that the fallback rows do not depend on the account
    // running the tests.
    ScopedEnv home("HOME", "/home/u");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv xdg("XDG_CONFIG_HOME", row.xdg);
        EXPECT_EQ(GetAutostartFilePath(), row.want);
    }
}

// Exec values pass through two layers of escaping, the argument's quoting and then the desktop
// file's string escape, and these rows check the combined result.
TEST(Autostart, ExecArgumentsAreQuotedOnlyWhenNeeded) {
    struct Row {
        std::string in, want;
    };
    // For the path /a\b, quoting doubles the backslash and the string escape doubles both again,
    // so four reach the file. A dollar sign gets one quoting backslash, written as two. A percent
    // sign is doubled because a single one starts a field code on an Exec line. The empty argument
    // becomes a pair of quotes, or it would vanish from the command.
    const Row rows[] = {
        {"/usr/bin/tandrel-agent", "/usr/bin/tandrel-agent"},
        {"/opt/Tandrel Agent/bin/tandrel-agent", "\"/opt/Tandrel Agent/bin/tandrel-agent\""},
        // The quoting backslash is itself doubled by the string escape: \" is written \\".
        {"/a\"b", "\"/a\\\\\"b\""},
        {"/a$HOME", "\"/a\\\\$HOME\""},
        {"/a\\b", "\"/a\\\\\\\\b\""},
        {"/100%", "\"/100%%\""},
        {"", "\"\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(QuoteDesktopExecArgument(row.in), row.want);
    }
}

TEST(Autostart, EntryStartsTheProgramWithItsConfigurationFolder) {
    // The whole entry is compared, so a changed, missing or reordered key fails. An empty folder
    // argument leaves --config-dir off the Exec line.
    EXPECT_EQ(AutostartEntryText("/usr/bin/tandrel-agent", ""),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Tandrel Agent\n"
              "Comment=Runs the tests of Tandrel CI builds on this machine\n"
              "Exec=/usr/bin/tandrel-agent\n"
              "Icon=tandrel-agent\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    const std::string withFolder = AutostartEntryText("/usr/bin/tandrel-agent", "/srv/agent two");
    EXPECT_NE(withFolder.find("\nExec=/usr/bin/tandrel-agent --config-dir \"/srv/agent two\"\n"),
              std::string::npos)
        << withFolder;

    ScopedEnv home("HOME", "/home/u");
    // The default folder under HOME yields an empty argument, which keeps the option out of the
    // entry; another folder is passed through as it is.
    EXPECT_EQ(AutostartConfigDirArgument("/home/u/.tandrel"), "");
    EXPECT_EQ(AutostartConfigDirArgument("/srv/agent"), "/srv/agent");
}

TEST(Autostart, WrittenThenRemoved) {
    TempDir dir;
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "deep/config").c_str());  // folders do not exist yet
    const std::string path = dir / "deep/config/autostart/tandrel-agent.desktop";
    std::string error;

    EXPECT_FALSE(IsAutostartEnabled());
    ASSERT_TRUE(SetAutostart(true, "/usr/bin/tandrel-agent", "", &error)) << error;
    EXPECT_TRUE(IsAutostartEnabled());
    EXPECT_EQ(ReadFile(path), AutostartEntryText("/usr/bin/tandrel-agent", ""));
    // No temporary file may stay beside the entry after a successful write.
    EXPECT_FALSE(FileExists(path + ".new"));

    // Written again with another program: replaced, not appended.
    ASSERT_TRUE(SetAutostart(true, "/opt/t/bin/tandrel-agent", "/srv/a", &error)) << error;
    EXPECT_EQ(ReadFile(path), AutostartEntryText("/opt/t/bin/tandrel-agent", "/srv/a"));

    // The program named here is not the one last written, and the entry still goes: removal
    // depends on the file's path, not on its content.
    ASSERT_TRUE(SetAutostart(false, "/usr/bin/tandrel-agent", "", &error)) << error;
    EXPECT_FALSE(FileExists(path));
    EXPECT_FALSE(IsAutostartEnabled());
    // Removing what is not there is no failure.
    EXPECT_TRUE(SetAutostart(false, "/usr/bin/tandrel-agent", "", &error)) << error;
}

TEST(Autostart, UnwritableFolderIsReported) {
    TempDir dir;
    // A file where the autostart folder should be: creating the folder fails for root too.
    testsupport::WriteFile(dir / "autostart", "not a folder");
    // With the temporary folder itself as the configuration home, the autostart folder's path is
    // the plain file made above.
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
    std::string error;
    EXPECT_FALSE(SetAutostart(true, "/usr/bin/tandrel-agent", "", &error));
    // The message must name the path that blocked the write, not just say that it failed.
    EXPECT_NE(error.find(dir / "autostart"), std::string::npos) << error;
    EXPECT_FALSE(IsAutostartEnabled());
}
