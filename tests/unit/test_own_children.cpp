// Whether the agent has a child at all decides if the sweep for adopted processes reads /proc:
// a child must count from its start until it is reaped, whichever thread started it, and the
// check must not reap it (wx takes the status of the children it started).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/run/process/OwnChildren.h"

namespace {

pid_t StartSleeper() {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Until the child has ended, without reaping it.
bool WaitUntilEnded(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST(OwnChildren, AChildCountsFromItsStartUntilItIsReapedAndTheCheckReapsNothing) {
    if (!HasNoChildProcess()) GTEST_SKIP() << "an earlier test left a child of this process";

    const pid_t child = StartSleeper();
    ASSERT_GT(child, 0);
    EXPECT_FALSE(HasNoChildProcess()) << "running";
    kill(child, SIGKILL);
    ASSERT_TRUE(WaitUntilEnded(child));
    EXPECT_FALSE(HasNoChildProcess()) << "ended, not reaped";
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WNOHANG), child) << "the check reaped the child";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(HasNoChildProcess()) << "reaped";

    // The result reporter asks from its own thread; a child of another thread is the agent's too.
    pid_t other = 0;
    std::thread([&] { other = StartSleeper(); }).join();
    ASSERT_GT(other, 0);
    EXPECT_FALSE(HasNoChildProcess()) << "started by another thread";
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    EXPECT_TRUE(HasNoChildProcess());
}
