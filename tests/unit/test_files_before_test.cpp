// Whether a file at a test's result path or among its screenshots is the test's, told without
// the wall clock: file times that lie before the test's start (a clock stepped back while it ran)
// or far after it do not decide; what was there before the test and is untouched does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "core/results/FilesBeforeTest.h"
#include "support/TestSupport.h"

using testsupport::WriteFile;

namespace {

void SetTimes(const std::string& path, std::time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace

TEST(FilesBeforeTest, WhatTheTestMadeOrRewroteIsItsWhateverTheFileTimes) {
    const std::time_t now = std::time(nullptr);
    const std::time_t hourAgo = now - 3600, dayAhead = now + 25 * 3600;
    struct Row {
        const char* name;
        bool before;            // a file lay at the path when the test started
        const char* during;     // what the test did: "", "new", "rewrite", "append", "replace", "remove"
        std::time_t stampedAt;  // the times the file system gave it (0: as written)
        bool theTests;
    };
    const Row rows[] = {
        {"left alone", true, "", 0, false},
        {"left alone, its times later changed to look new", true, "", dayAhead, true},
        {"new, stamped an hour before the start", false, "new", hourAgo, true},
        {"new, stamped a day ahead", false, "new", dayAhead, true},
        {"rewritten in place, same size, stamped further back", true, "rewrite", hourAgo - 60, true},
        {"appended to", true, "append", 0, true},
        {"replaced by another file of the same size", true, "replace", 0, true},
        {"removed", true, "remove", 0, false},
        {"never there", false, "", 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::TempDir dir;
        const std::string result = dir / "SPEC.result.xml";
        const std::string shots = dir / "screenshots";
        ASSERT_EQ(mkdir(shots.c_str(), 0777), 0);
        const std::string shot = shots + "/a.png";
        if (row.before) {
            WriteFile(result, "<old/>");
            WriteFile(shot, "OLDPNG");
            SetTimes(result, hourAgo);
            SetTimes(shot, hourAgo);
        }
        FilesBeforeTest before;
        before.Take(result, shots);
        const std::string what = row.during;
        for (const std::string& path : {result, shot}) {
            const std::string old = path == result ? "<old/>" : "OLDPNG";
            if (what == "new" || what == "rewrite") WriteFile(path, path == result ? "<new/>" : "NEWPNG");
            if (what == "append") WriteFile(path, old + "+");
            if (what == "replace") {
                WriteFile(path + ".tmp", path == result ? "<new/>" : "NEWPNG");
                ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
            }
            if (what == "remove") unlink(path.c_str());
            if (row.stampedAt) SetTimes(path, row.stampedAt);
            EXPECT_EQ(before.MadeByTheTest(path), row.theTests) << path;
        }
    }
}

// Taken again for the next test: what the last test made is no longer new.
TEST(FilesBeforeTest, EachTestStartsAFreshRecord) {
    testsupport::TempDir dir;
    const std::string shots = dir / "screenshots";
    ASSERT_EQ(mkdir(shots.c_str(), 0777), 0);
    FilesBeforeTest before;
    before.Take(dir / "SPEC.result.xml", shots);
    WriteFile(shots + "/first.png", "1");
    EXPECT_TRUE(before.MadeByTheTest(shots + "/first.png"));
    before.Take(dir / "SPEC.result.xml", shots);
    EXPECT_FALSE(before.MadeByTheTest(shots + "/first.png"));
    WriteFile(shots + "/second.png", "2");
    EXPECT_TRUE(before.MadeByTheTest(shots + "/second.png"));
}
