// What keeps the agent's disk use bounded over months: the activity and crash logs rotate by
// size at whole lines, a full disk costs log lines but never leaves half of one, and the
// results archive is pruned oldest first within its limits.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "core/log/ActivityLog.h"
#include "core/log/RotatingLogFile.h"
#include "core/results/ArchiveRetention.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
        lines.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start) + "<no line end>");
    return lines;
}

std::string Line(int n) { return "entry " + std::to_string(n) + " " + std::string(40, 'x') + "\n"; }

// Captures standard error (fd 2) for one block.
class CaptureStderr {
  public:
    CaptureStderr() : m_file(m_dir / "err") {
        fflush(stderr);
        m_saved = dup(2);
        FILE* f = fopen(m_file.c_str(), "w");
        dup2(fileno(f), 2);
        fclose(f);
    }
    std::string Text() {
        fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        return ReadFile(m_file);
    }

  private:
    TempDir m_dir;
    std::string m_file;
    int m_saved;
};

}  // namespace

TEST(LogRotation, RotatesAtLineBoundariesAndKeepsFiveOlderFiles) {
    struct Case {
        const char* name;
        int alreadyRotated;  // NAME.1 .. NAME.k present before
        int lines;
    };
    const Case cases[] = {
        {"fresh log passes the limit", 0, 5},
        {"five rotated files already there: the oldest goes", 5, 5},
        {"many rotations in a row", 0, 40},
    };
    const int64_t limit = 3 * static_cast<int64_t>(Line(10).size()) + 10;  // three lines a file
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "tandrel-agent.log";
        for (int k = 1; k <= c.alreadyRotated; ++k) WriteFile(path + "." + std::to_string(k), "old " + std::to_string(k) + "\n");
        {
            RotatingLogFile log(path, limit);
            for (int n = 10; n < 10 + c.lines; ++n) ASSERT_TRUE(log.Write(Line(n)));
        }
        EXPECT_FALSE(Exists(path + ".6"));
        // Every file holds whole lines, none is over the limit, and reading .5 .. .1 then the
        // live file gives the newest lines in order with nothing missing in between.
        std::vector<std::string> all;
        for (int k = RotatingLogFile::kKeptFiles; k >= 0; --k) {
            const std::string file = k == 0 ? path : path + "." + std::to_string(k);
            if (!Exists(file)) continue;
            const std::string text = ReadFile(file);
            EXPECT_LE(static_cast<int64_t>(text.size()), limit) << file;
            for (const std::string& line : Lines(text)) all.push_back(line);
        }
        std::vector<std::string> newest;
        for (const std::string& line : all)
            if (line.rfind("entry ", 0) == 0) newest.push_back(line);
        ASSERT_FALSE(newest.empty());
        const int last = 10 + c.lines - 1;
        EXPECT_EQ(newest.back(), Line(last).substr(0, Line(last).size() - 1));
        for (size_t i = 1; i < newest.size(); ++i)
            EXPECT_EQ(std::stoi(newest[i].substr(6)), std::stoi(newest[i - 1].substr(6)) + 1);
        for (const std::string& line : all) EXPECT_EQ(line.find("<no line end>"), std::string::npos) << line;
        if (c.alreadyRotated == 5) {
            // The files moved up by one: "old 5" dropped, "old 4" is now .5.
            EXPECT_EQ(ReadFile(path + ".5"), "old 4\n");
        }
        // Forty lines, three a file: the live file has the last one, five full files before it.
        if (c.lines == 40) EXPECT_EQ(newest.size(), 16u);
    }
}

TEST(LogRotation, TheActivityLogAndTheCrashLogRotateByTheConfiguredSize) {
    TempDir dir;
    const std::string activity = dir / "tandrel-agent.log";
    const std::string crash = dir / "crash.log";
    OpenActivityLog(activity, crash, 400);
    for (int n = 0; n < 30; ++n) wxLogMessage("activity line %d", n);
    for (int n = 0; n < 10; ++n) WriteCrashLog("crash record " + std::to_string(n) + std::string(60, 'c'));
    CloseActivityLog();
    SetLogMaxBytes(kDefaultLogMaxBytes);

    EXPECT_TRUE(Exists(activity + ".1"));
    EXPECT_TRUE(Exists(crash + ".1"));
    for (const std::string& file : {activity, activity + ".1", crash, crash + ".1"}) {
        const std::string text = ReadFile(file);
        EXPECT_LE(text.size(), 400u) << file;
        ASSERT_FALSE(text.empty()) << file;
        EXPECT_EQ(text.back(), '\n') << file;
    }
    EXPECT_NE(ReadFile(activity).find("activity line 29"), std::string::npos);
    // A crash record is never split between two files.
    const std::string lastCrash = ReadFile(crash);
    EXPECT_EQ(lastCrash.front(), '{');
    EXPECT_NE(lastCrash.find("crash record 9"), std::string::npos);
    EXPECT_EQ(lastCrash.substr(lastCrash.size() - 2), "\n\n");
}

// A full disk: one line on standard error with the reason, never half a line in the file, and
// whole lines again (with a count of what was lost) once there is room.
TEST(LogRotation, AFullDiskLosesWholeLinesOnlyAndSaysSoOnce) {
    TempDir dir;
    const std::string path = dir / "tandrel-agent.log";
    RotatingLogFile log(path, 1 << 20);
    ASSERT_TRUE(log.Write("before\n"));
    bool full = true;
    RotatingLogFile::SetWriteFunctionForTesting([&](int fd, const void* data, size_t size) -> ssize_t {
        if (!full) return ::write(fd, data, size);
        if (size > 4) return ::write(fd, data, 4);  // part of the line fits, then no more room
        errno = ENOSPC;
        return -1;
    });
    CaptureStderr err;
    EXPECT_FALSE(log.Write("lost one\n"));
    EXPECT_FALSE(log.Write("lost two\n"));
    EXPECT_FALSE(log.Write("lost three\n"));
    full = false;
    EXPECT_TRUE(log.Write("after\n"));
    const std::string said = err.Text();
    RotatingLogFile::SetWriteFunctionForTesting(nullptr);

    const std::vector<std::string> lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 3u) << ReadFile(path);
    EXPECT_EQ(lines[0], "before");
    EXPECT_NE(lines[1].find("[WARN] 3 log entries were lost while the log could not be written"), std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[2], "after");
    // Once, with the file and the reason.
    EXPECT_EQ(Lines(said).size(), 1u) << said;
    EXPECT_NE(said.find(path), std::string::npos) << said;
    EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
}

namespace {

std::string FolderName(int build, std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    return "00000" + std::to_string(build) + "-" + stamp;
}

void MakeTestFolder(const std::string& archive, const std::string& name, size_t bytes) {
    mkdir((archive + "/" + name).c_str(), 0777);
    WriteFile(archive + "/" + name + "/spec.result.xml", std::string(bytes, 'r'));
}

}  // namespace

TEST(ArchiveRetention, RemovesWholeTestFoldersOldestFirstWithinBothLimits) {
    const std::time_t now = std::time(nullptr);
    const std::time_t day = 24 * 60 * 60;
    struct Case {
        const char* name;
        int64_t maxBytes;
        int keepDays;
        std::vector<std::string> removed;  // folder names, oldest first
    };
    // Five tests, 1000 bytes each, 10, 8, 5, 2 and 0 days old; the newest was just archived.
    const std::string t10 = FolderName(7, now - 10 * day), t8 = FolderName(7, now - 8 * day),
                      t5 = FolderName(8, now - 5 * day), t2 = FolderName(9, now - 2 * day), t0 = FolderName(9, now);
    const Case cases[] = {
        {"within both limits: nothing", 10000, 30, {}},
        {"over the size: oldest go until it fits", 3000, 0, {t10, t8}},
        {"over the age: older than 6 days go", 0, 6, {t10, t8}},
        {"both: the stricter wins", 2500, 9, {t10, t8, t5}},
        {"a limit below the newest test alone: it stays", 10, 0, {t10, t8, t5, t2}},
        {"no limits at all: nothing", 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const std::string& name : {t10, t8, t5, t2, t0}) MakeTestFolder(dir.path(), name, 1000);
        mkdir((dir / "notes").c_str(), 0777);  // not a test folder: never touched
        std::vector<std::string> warnings;
        const std::vector<std::string> removed = PruneArchive(
            dir.path(), c.maxBytes, c.keepDays, dir / t0, [&](const std::string& w) { warnings.push_back(w); }, now);
        std::vector<std::string> removedNames;
        for (const std::string& path : removed) removedNames.push_back(path.substr(path.rfind('/') + 1));
        EXPECT_EQ(removedNames, c.removed);
        for (const std::string& name : c.removed) EXPECT_FALSE(Exists(dir / name));
        EXPECT_TRUE(Exists(dir / t0));
        EXPECT_TRUE(Exists(dir / "notes"));
        if (c.removed.empty()) {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            for (const std::string& name : c.removed) EXPECT_NE(warnings[0].find(name), std::string::npos) << warnings[0];
        }
    }
}

// A folder that cannot be removed (here: a file system mounted inside it, in a private mount
// namespace of a child process) is a warning of its own; the clean-up goes on with the next oldest.
TEST(ArchiveRetention, AFolderThatCannotBeRemovedIsAWarningAndTheCleanUpGoesOn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    const std::time_t now = std::time(nullptr);
    const std::time_t day = 24 * 60 * 60;
    TempDir dir;
    const std::string stuck = FolderName(1, now - 9 * day), next = FolderName(2, now - 8 * day),
                      newest = FolderName(3, now);
    for (const std::string& name : {stuck, next, newest}) MakeTestFolder(dir.path(), name, 100);
    const std::string busy = dir / (stuck + "/busy");
    mkdir(busy.c_str(), 0777);
    const std::string report = dir / "report";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", busy.c_str(), "tmpfs", 0, "size=16k") != 0)
            _exit(77);
        std::string text;
        const std::vector<std::string> removed = PruneArchive(
            dir.path(), 0, 5, dir / newest, [&](const std::string& w) { text += "warn|" + w + "\n"; }, now);
        for (const std::string& path : removed) text += "removed|" + path + "\n";
        WriteFile(report, text);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    const std::vector<std::string> lines = Lines(ReadFile(report));
    ASSERT_EQ(lines.size(), 3u) << ReadFile(report);
    EXPECT_EQ(lines[0].rfind("warn|Could not remove the archived test folder " + (dir / stuck), 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("warn|Archive clean-up", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(next), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find(stuck), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "removed|" + (dir / next));
    EXPECT_FALSE(Exists(dir / next));
    EXPECT_TRUE(Exists(dir / newest));
}

TEST(ArchiveRetention, ReadsOnlyTheDescribedFolderNames) {
    EXPECT_GT(ArchiveFolderTime("0000042-20240102030405"), 0);
    EXPECT_GT(ArchiveFolderTime("0000012345-20240102030405"), 0);
    EXPECT_GT(ArchiveFolderTime("000007-20240102030405"), 0);  // build 7
    for (const char* name : {"0000042-2024010203040", "0000042_20240102030405",
                             "x0000042-20240102030405", "00000-20240102030405", "notes"})
        EXPECT_EQ(ArchiveFolderTime(name), -1) << name;
}
