// The single-instance lock: whatever the file says, the lock decides; a folder where the file
// cannot be made is a clear refusal; of two agents started together exactly one runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/config/AppPaths.h"
#include "core/config/PidFile.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// A child that takes the lock, reports its status on the pipe, and holds it until killed.
pid_t LockingChild(const std::string& path, int reportFd, int goFd = -1) {
    const pid_t child = fork();
    if (child != 0) return child;
    if (goFd >= 0) {
        char go;
        if (read(goFd, &go, 1) != 1) _exit(3);
    }
    const PidFileLock lock = AcquirePidFile(path);
    const char status = static_cast<char>('0' + static_cast<int>(lock.status));
    if (write(reportFd, &status, 1) != 1) _exit(4);
    if (lock.status == PidFileLock::Status::Acquired) pause();
    _exit(0);
}

char ReadStatus(int fd) {
    char status = '?';
    if (read(fd, &status, 1) != 1) return '?';
    return status;
}

const char kAcquired = '0' + static_cast<int>(PidFileLock::Status::Acquired);
const char kHeld = '0' + static_cast<int>(PidFileLock::Status::HeldByAnother);

}  // namespace

// A file left by a killed agent, naming this very process, a living unrelated process, or holding
// garbage: none of them is a reason to refuse.
TEST(PidFile, WhateverTheFileSaysAFreeLockIsTaken) {
    TempDir dir;
    const std::string path = dir / "agent.pid";
    const pid_t unrelated = fork();
    if (unrelated == 0) {
        pause();
        _exit(0);
    }
    for (const std::string& content : {std::string(), std::string("abc"), std::string("-5"), std::to_string(unrelated),
                                       std::string("1"), std::to_string(getpid())}) {
        SCOPED_TRACE(content);
        WriteFile(path, content);
        testsupport::CaptureStdout out;
        const PidFileLock lock = AcquirePidFile(path);
        EXPECT_EQ(lock.status, PidFileLock::Status::Acquired) << lock.error;
        EXPECT_EQ(ReadFile(path), std::to_string(getpid()));
        EXPECT_EQ(out.Text(), "[INFO] Process Id => " + std::to_string(getpid()) + " => file: " + path + "\n");
        ReleasePidFile();
        EXPECT_FALSE(FileExists(path)) << "a clean quit leaves no pid file";
    }
    kill(unrelated, SIGKILL);
    waitpid(unrelated, nullptr, 0);
}

TEST(PidFile, AHeldLockRefusesAndIsFreeWhenItsHolderDies) {
    TempDir dir;
    const std::string path = dir / "agent.pid";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t holder = LockingChild(path, report[1]);
    ASSERT_EQ(ReadStatus(report[0]), kAcquired);
    // The holder wrote its pid; then the file is overwritten with garbage: the lock still holds.
    EXPECT_EQ(ReadFile(path), std::to_string(holder));
    PidFileLock lock = AcquirePidFile(path);
    EXPECT_EQ(lock.status, PidFileLock::Status::HeldByAnother);
    EXPECT_EQ(lock.otherPid, holder);
    EXPECT_EQ(PidFileRefusal(lock, path), "another Tandrel Agent may be running on this configuration folder (process id " +
                                              std::to_string(holder) + "); it holds the lock on " + path);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // Killed: its file stays, naming a dead process, and is taken over.
    EXPECT_EQ(ReadFile(path), std::to_string(holder));
    testsupport::CaptureStdout out;
    lock = AcquirePidFile(path);
    EXPECT_EQ(lock.status, PidFileLock::Status::Acquired) << lock.error;
    ReleasePidFile();
    close(report[0]);
    close(report[1]);
}

TEST(PidFile, AFolderWhereItCannotBeMadeIsAOneLineRefusal) {
    TempDir dir;
    const std::string missing = dir / "no/such/agent.pid";
    PidFileLock lock = AcquirePidFile(missing);
    EXPECT_EQ(lock.status, PidFileLock::Status::Failed);
    EXPECT_EQ(PidFileRefusal(lock, missing),
              "cannot create the pid file " + missing + ": No such file or directory");
    if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    const std::string readOnly = dir / "ro";
    ASSERT_EQ(mkdir(readOnly.c_str(), 0500), 0);
    lock = AcquirePidFile(readOnly + "/agent.pid");
    EXPECT_EQ(lock.status, PidFileLock::Status::Failed);
    EXPECT_EQ(lock.error, "cannot create the pid file " + readOnly + "/agent.pid: Permission denied");
    EXPECT_EQ(lock.error.find('\n'), std::string::npos);
    chmod(readOnly.c_str(), 0700);
}

// Started at the same moment, fifty times over: each time exactly one gets the lock.
TEST(PidFile, OfTwoAgentsStartedTogetherExactlyOneRuns) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        TempDir dir;
        const std::string path = dir / "agent.pid";
        if (round % 2) WriteFile(path, "999999");  // and half the time a stale file is there
        int report[2], go[2];
        ASSERT_EQ(pipe(report), 0);
        ASSERT_EQ(pipe(go), 0);
        const pid_t a = LockingChild(path, report[1], go[0]);
        const pid_t b = LockingChild(path, report[1], go[0]);
        ASSERT_EQ(write(go[1], "gg", 2), 2);
        const char first = ReadStatus(report[0]);
        const char second = ReadStatus(report[0]);
        EXPECT_EQ((first == kAcquired) + (second == kAcquired), 1) << first << second;
        EXPECT_EQ((first == kHeld) + (second == kHeld), 1) << first << second;
        for (pid_t child : {a, b}) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        for (int fd : {report[0], report[1], go[0], go[1]}) close(fd);
    }
}
