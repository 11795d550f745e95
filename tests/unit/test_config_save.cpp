// Saving agent-config.xml, through both ways the agent writes it (the Settings page's save and
// `--configure`): a file in every state a lab leaves it in ends up either whole and new, or
// exactly as it was, with its owner kept, owner-only, and a message that says why.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "core/app/UnattendedSetup.h"
#include "core/config/AgentConfig.h"
#include "core/config/AtomicFile.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The starting file for most cases. It carries settings that no test case changes, such as the
// results folder, so a save that drops them is noticed, and it has none of the log or archive
// limits, which lets the round-trip test see the defaults.
const std::string kFile =
    "<?xml version=\"1.0\"?>\n<config>\n"
    "  <master><url>http://old.example:3618</url></master>\n"
    "  <agent start_on_launch=\"false\">\n    <name>old-name</name>\n"
    "    <idle_check_interval>15</idle_check_interval>\n    <build_check_interval>5</build_check_interval>\n"
    "    <test_results_dir archive=\"true\">/tmp/results-x</test_results_dir>\n"
    "    <execution_path>/usr/bin:/bin</execution_path>\n  </agent>\n"
    "  <build/>\n  <environment_variables/>\n</config>\n";

// What a save could disturb besides the bytes. A mode of -1 means the path, or the target of a
// link, could not be examined.
struct FileState {
    bool exists = false;
    bool isLink = false;
    int mode = -1;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Two calls are needed: lstat tells whether the path itself is a link, and stat follows it to the
// mode and owner of the file that holds the data. A link to nothing therefore comes back as
// existing, as a link, with mode -1.
FileState StateOf(const std::string& path) {
    FileState s;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.isLink = S_ISLNK(st.st_mode);
    if (stat(path.c_str(), &st) != 0) return s;
    s.mode = static_cast<int>(st.st_mode & 07777);
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    return s;
}

// Lists temporary files that a write left directly in the folder. A folder that cannot be opened
// gives an empty list.
std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).find(".tmp-") != std::string::npos) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The two writers under test, given the same wish: a new name (or the value to try).
struct Saved {
    bool ok = false;
    std::string message;
};
using Writer = std::function<Saved(const std::string& path, const std::string& url, const std::string& name)>;

// Loads, edits and saves the whole configuration, as a settings save does. The load must succeed
// even in the cases where the save is refused, so a failure there is reported separately from the
// result.
Saved SaveThroughSettings(const std::string& path, const std::string& url, const std::string& name) {
    AgentConfig config;
    EXPECT_TRUE(config.LoadFile(path));
    config.url = url;
    config.name = name;
    Saved saved;
    saved.ok = config.SaveFile(path, &saved.message);
    return saved;
}

// Takes the other route, where the request names only the wanted values and the function deals
// with the file itself. Exit status 0 is mapped to ok, so both writers can be judged by the same
// checks.
Saved SaveThroughConfigure(const std::string& path, const std::string& url, const std::string& name) {
    ConfigureRequest request;
    request.server = url;
    request.name = name;
    const std::string dir = path.substr(0, path.rfind('/'));
    ConfigureOutcome outcome = ConfigureAgentFile(path, request, "", dir + "/agent-test-results");
    return {outcome.exitStatus == 0, outcome.error};
}

// The effective user decides, since that is what the kernel checks for chown and mount.
bool RunningAsRoot() { return geteuid() == 0; }

}  // namespace

// Runs each file state through both writers. A case expected to save must end with the new values
// and mode 0600; a refused one must keep its bytes and its mode. Link, owner and leftover checks
// apply to both.
TEST(ConfigSave, EveryWayAFileCanBeFoundEndsWholeOrUntouched) {
    struct Case {
        const char* name;
        // Runs after a valid 0600 file is in place and turns it into the state under test, either
        // by changing the file or by replacing the write function.
        std::function<void(const std::string& dir, const std::string& path)> prepare;
        std::string url = "http://new.example:3618";
        std::string agentName = "new-name";
        bool saved;
        std::string messagePart;  // refused: in the message
        bool needsRoot = false;
    };
    // The read-only case is not limited to ordinary users. Root could write to a 0444 file without
    // an error, so the refusal there has to come from looking at the mode, not from a failed open.
    const std::vector<Case> cases = {
        {"0644 file: saved, and no longer readable by others",
         [](const std::string&, const std::string& path) { chmod(path.c_str(), 0644); }, "http://new.example:3618",
         "new-name", true, ""},
        {"read-only file: refused, left as it is",
         [](const std::string&, const std::string& path) { chmod(path.c_str(), 0444); }, "http://new.example:3618",
         "new-name", false, "is read-only"},
        {"full disk: refused with the reason, left whole",
         [](const std::string&, const std::string&) {
             // Short writes come first, so a writer that treats a partial count as done would
             // leave a truncated file. For one that carries on with the remainder, 400 bytes go
             // out as 200, 100 and 50, and the next call, with 50 left, fails.
             SetAtomicWriteFunctionForTesting([](int fd, const void* data, size_t size) -> ssize_t {
                 // Half goes out, then the disk is full.
                 if (size > 64) return ::write(fd, data, size / 2);
                 // The reason in the expected message is the system's text for this errno, so it
                 // must be set before returning -1.
                 errno = ENOSPC;
                 return -1;
             });
         },
         "http://new.example:3618", "new-name", false, "No space left on device"},
        {"symbolic link: the target is written, the link stays",
         [](const std::string& dir, const std::string& path) {
             mkdir((dir + "/real").c_str(), 0700);
             rename(path.c_str(), (dir + "/real/agent-config.xml").c_str());
             // The link's target is relative to the folder the link is in, so it works wherever
             // the temporary folder is.
             symlink("real/agent-config.xml", path.c_str());
         },
         "http://new.example:3618", "new-name", true, ""},
        {"another user's file: owner and group kept",
         [](const std::string&, const std::string& path) {
             // User and group differ from each other, so a save that mixed them up would be
             // caught. Giving a file away needs root, hence the last field of this case.
             EXPECT_EQ(chown(path.c_str(), 4321, 4322), 0);
             chmod(path.c_str(), 0600);
         },
         "http://new.example:3618", "new-name", true, "", true},
        {"a name with ESC: refused for the control character",
         [](const std::string&, const std::string&) {}, "http://new.example:3618", "lab\x1b[31mred", false,
         "control character ESC (0x1B)"},
        {"a URL with a line break inside: refused for the control character, not as a blank",
         [](const std::string&, const std::string&) {}, "http://new.\nexample:3618", "new-name", false,
         "control character LF (0x0A)"},
    };
    const std::pair<const char*, Writer> writers[] = {{"settings save", SaveThroughSettings},
                                                      {"--configure", SaveThroughConfigure}};
    for (const auto& [writerName, write] : writers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(writerName) + ": " + c.name);
            // Skips just this case. GTEST_SKIP would end the whole test and drop the cases after
            // it.
            if (c.needsRoot && !RunningAsRoot()) continue;
            // A new folder for each run means no link, mode or leftover carries over from the
            // previous case.
            TempDir dir;
            const std::string path = dir / "agent-config.xml";
            WriteFile(path, kFile);
            // Sets the mode explicitly so that the starting point does not depend on the umask.
            chmod(path.c_str(), 0600);
            c.prepare(dir.path(), path);
            // Recorded after the preparation, so a link, a foreign owner or a 0444 mode set up
            // there is the state the save must respect.
            const FileState before = StateOf(path);
            const std::string bytesBefore = ReadFile(path);
            const Saved saved = write(path, c.url, c.agentName);
            // Real writes are restored before anything is checked. The next case creates its file
            // afresh, and a failed ASSERT below leaves the test at once, so a later reset could be
            // missed.
            SetAtomicWriteFunctionForTesting(nullptr);

            const FileState after = StateOf(path);
            EXPECT_EQ(saved.ok, c.saved) << saved.message;
            EXPECT_EQ(after.isLink, before.isLink);
            EXPECT_EQ(after.uid, before.uid);
            EXPECT_EQ(after.gid, before.gid);
            EXPECT_TRUE(Leftovers(dir.path()).empty());
            if (c.saved) {
                // Holds for the 0644 case too: a successful save narrows the mode, it does not
                // copy the old one.
                EXPECT_EQ(after.mode, 0600);
                AgentConfig again;
                ASSERT_TRUE(again.LoadFile(path)) << again.LoadError();
                EXPECT_EQ(again.name, c.agentName);
                EXPECT_EQ(again.url, c.url);
                EXPECT_EQ(again.test_results_dir, "/tmp/results-x");  // the rest kept
            } else {
                EXPECT_NE(saved.message.find(c.messagePart), std::string::npos) << saved.message;
                // The line break must be named as a control character and not called a space. The
                // check is limited to that case because the full-disk message contains the word
                // "space" itself.
                if (c.messagePart.find("LF") != std::string::npos)
                    EXPECT_EQ(saved.message.find("space"), std::string::npos) << saved.message;
                EXPECT_EQ(ReadFile(path), bytesBefore);
                EXPECT_EQ(after.mode, before.mode);
            }
        }
    }
}

// `--configure` with nothing to change still takes the file's mode to owner-only (it holds
// tokens), through a link to its target, and leaves the bytes alone.
TEST(ConfigSave, NothingToChangeStillLeavesTheFileOwnerOnly) {
    TempDir dir;
    const std::string real = dir / "real.xml";
    const std::string path = dir / "agent-config.xml";
    WriteFile(real, kFile);
    chmod(real.c_str(), 0644);
    ASSERT_EQ(symlink("real.xml", path.c_str()), 0);
    ConfigureRequest request;
    request.server = "  http://old.example:3618 ";  // blanks around a pasted URL are no change
    request.name = "old-name";
    ConfigureOutcome outcome = ConfigureAgentFile(path, request, "", dir / "agent-test-results");
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.error;
    // An empty change list shows the request was recognised as already met, so the new mode is not
    // the side effect of a changed setting.
    EXPECT_TRUE(outcome.changes.empty());
    EXPECT_EQ(ReadFile(real), kFile);
    EXPECT_EQ(StateOf(real).mode, 0600);
    EXPECT_TRUE(StateOf(path).isLink);
}

// Root creating the file in a user's folder gives it to that user.
TEST(ConfigSave, ANewFileBelongsToTheOwnerOfItsFolder) {
    if (!RunningAsRoot()) GTEST_SKIP() << "needs root to own a folder for another user";
    TempDir dir;
    const std::string folder = dir / "home";
    // The folder is made by root and then given away, so the folder's owner and the process's user
    // differ. That is what lets the checks below tell which of the two the new file took.
    mkdir(folder.c_str(), 0700);
    ASSERT_EQ(chown(folder.c_str(), 4321, 4322), 0);
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(folder + "/agent-config.xml", kFile, 0600, error)) << error;
    const FileState state = StateOf(folder + "/agent-config.xml");
    EXPECT_EQ(state.uid, 4321u);
    EXPECT_EQ(state.gid, 4322u);
    EXPECT_EQ(state.mode, 0600);
}

// A real full disk and a real read-only mount, in a private mount namespace of a child process
// (root ignores file modes; only the file system says no to it).
TEST(ConfigSave, RealFullDiskAndReadOnlyMountLeaveTheFileAsItWas) {
    if (!RunningAsRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
    TempDir dir;
    const std::string mountPoint = dir / "mnt";
    mkdir(mountPoint.c_str(), 0700);
    // The report lies outside the mount point. The child's mounts exist only in its own namespace,
    // so the parent could not read a file written on them.
    const std::string report = dir / "report";
    // Mounting happens in a child so the test process keeps its own view of the file system.
    // Failed expectations in the child would not reach the parent's results, so the child writes
    // down what it saw and the parent judges it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string lines;
        // Leaves with _exit, which runs no destructors or exit handlers: the child must not remove
        // the temporary folder the parent still uses, nor flush output buffers it inherited. Code
        // 77 means the environment does not allow the test.
        auto finish = [&](int code) {
            WriteFile(report, lines);
            _exit(code);
        };
        // The recursive private setting comes before any mount, because in a shared tree the new
        // mounts would spread back to the host's namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            finish(77);
        // 16 KiB is room enough for the small starting file but not for the enlarged one.
        if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=16k") != 0) finish(77);
        const std::string path = mountPoint + "/agent-config.xml";
        WriteFile(path, kFile);
        chmod(path.c_str(), 0600);
        // Full: a value far larger than the 16 KiB the disk has.
        AgentConfig config;
        // A load failure is a real failure and gets its own code, so the parent does not take it
        // for a skip.
        if (!config.LoadFile(path)) finish(2);
        // The 64 KiB value is valid in itself, so the refusal has to come from the disk and not
        // from a check of the content.
        config.environment_variables.push_back({"shop", "BIG", std::string(64 * 1024, 'x'), 0});
        std::string error;
        const bool savedFull = config.SaveFile(path, &error);
        // Each attempt adds two lines, the outcome with its message and then whether the bytes
        // stayed the same, for the parent to search.
        lines += std::string(savedFull ? "saved" : "refused") + "|" + error + "\n";
        lines += ReadFile(path) == kFile ? "same\n" : "changed\n";
        // Read-only: the same folder mounted read-only.
        if (mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) finish(77);
        ConfigureRequest request;
        request.server = "http://new.example:3618";
        request.name = "new-name";
        ConfigureOutcome outcome = ConfigureAgentFile(path, request, "", mountPoint + "/results");
        lines += std::string(outcome.exitStatus == 0 ? "saved" : "refused") + "|" + outcome.error + "\n";
        lines += ReadFile(path) == kFile ? "same\n" : "changed\n";
        finish(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Looked at before the check for 0, or a machine without mount namespaces would report a
    // failure and not a skip.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string text = ReadFile(report);
    EXPECT_NE(text.find("refused|cannot write"), std::string::npos) << text;
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
    EXPECT_NE(text.find("Read-only file system"), std::string::npos) << text;
    // The two searches for absent words cover both attempts at once: neither may have saved, and
    // neither may have altered the file.
    EXPECT_EQ(text.find("saved|"), std::string::npos) << text;
    EXPECT_EQ(text.find("changed"), std::string::npos) << text;
}

// The new limits: missing means the defaults and a save keeps the file as it was; set, they are
// written and read back.
TEST(ConfigSave, LogAndArchiveLimitsRoundTrip) {
    TempDir dir;
    const std::string path = dir / "agent-config.xml";
    WriteFile(path, kFile);
    AgentConfig config;
    ASSERT_TRUE(config.LoadFile(path));
    EXPECT_EQ(config.log_max_mb, 10);
    EXPECT_EQ(config.archive_max_mb, 2048);
    EXPECT_EQ(config.archive_keep_days, 0);
    ASSERT_TRUE(config.SaveFile(path));
    const std::string saved = ReadFile(path);
    // Limits still at their defaults are not written out, so a file that never mentioned them does
    // not gain them through a save.
    EXPECT_EQ(saved.find("log_max_mb"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("archive_max_mb"), std::string::npos) << saved;

    config.log_max_mb = 3;
    config.archive_max_mb = 500;
    config.archive_keep_days = 14;
    ASSERT_TRUE(config.SaveFile(path));
    AgentConfig again;
    ASSERT_TRUE(again.LoadFile(path));
    EXPECT_EQ(again.log_max_mb, 3);
    EXPECT_EQ(again.archive_max_mb, 500);
    EXPECT_EQ(again.archive_keep_days, 14);
    // Pins the written form as well: the two archive limits are attributes of the results folder
    // element, next to the archive flag that was already there.
    EXPECT_NE(ReadFile(path).find("<test_results_dir archive=\"true\" archive_max_mb=\"500\" archive_keep_days=\"14\">"),
              std::string::npos)
        << ReadFile(path);

    // Unusable values keep the defaults rather than stopping the agent.
    WriteFile(path, "<config><agent><log_max_mb>lots</log_max_mb>"
                    "<test_results_dir archive_max_mb=\"-5\" archive_keep_days=\"x\">/tmp/r-x</test_results_dir>"
                    "</agent></config>");
    // A new object is used because the earlier ones hold 3, 500 and 14, which would hide whether
    // the defaults came from this load. The file has a word, a negative number and a letter where
    // numbers belong, and loading still succeeds.
    AgentConfig odd;
    ASSERT_TRUE(odd.LoadFile(path));
    EXPECT_EQ(odd.log_max_mb, 10);
    EXPECT_EQ(odd.archive_max_mb, 2048);
    EXPECT_EQ(odd.archive_keep_days, 0);
}

// An environment variable may hold several lines (a key, a list); a file that has one must still
// save, and the lines must read back the same. A carriage return would come back as a line feed,
// so it is refused with the entry named.
TEST(ConfigSave, AnEnvironmentValueKeepsItsLinesAndTabs) {
    TempDir dir;
    const std::string path = dir / "agent-config.xml";
    // The line feed and tab are written as character references. XML turns a raw line break or tab
    // inside an attribute into a space on reading, so only the references keep them.
    WriteFile(path, "<config><agent><name>lab</name></agent><environment_variables>"
                    "<entry app_name=\"shop\" name=\"KEY\" value=\"line one&#10;line two&#9;tabbed\" position=\"1\"/>"
                    "</environment_variables></config>");
    AgentConfig config;
    ASSERT_TRUE(config.LoadFile(path)) << config.LoadError();
    ASSERT_EQ(config.environment_variables.size(), 1u);
    EXPECT_EQ(config.environment_variables[0].value, "line one\nline two\ttabbed");
    config.name = "lab-2";
    std::string error;
    ASSERT_TRUE(config.SaveFile(path, &error)) << error;
    AgentConfig again;
    ASSERT_TRUE(again.LoadFile(path)) << again.LoadError();
    ASSERT_EQ(again.environment_variables.size(), 1u);
    // Reading the value back after a save proves that the writer puts the references out again and
    // not the raw characters.
    EXPECT_EQ(again.environment_variables[0].value, "line one\nline two\ttabbed");
    EXPECT_EQ(again.name, "lab-2");

    const std::string before = ReadFile(path);
    // Starts from a configuration that has just loaded cleanly, so the carriage return is the one
    // reason for the refusal. The message must name the variable, its application and the field,
    // and the file must keep its earlier bytes.
    again.environment_variables[0].value = "windows\r\nline";
    EXPECT_FALSE(again.SaveFile(path, &error));
    EXPECT_NE(error.find("KEY of shop (value) contains the control character CR (0x0D)"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(path), before);
}
