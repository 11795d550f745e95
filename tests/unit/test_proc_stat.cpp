// Reading /proc/PID/stat of processes that come and go: never an exception, "" once gone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/run/process/ProcStat.h"

TEST(ProcStat, ALiveProcessAndAGoneOne) {
    const std::string self = ProcStatFieldsAfterName(getpid());
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(self[0], 'R') << self;  // this very process, reading

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(ReadProcStat(child), "");
    EXPECT_EQ(ProcStatFieldsAfterName(child), "");
    EXPECT_EQ(ReadProcStat(-1), "");
}

// The agent reads the stat of its children while another thread may reap them. A process that
// goes between the open and the read makes the read fail (ESRCH); that once came out of a C++
// stream as an exception and cost a test its result. Many short children, read until gone.
TEST(ProcStat, ReadsWhileChildrenAreReapedNeverThrow) {
    for (int round = 0; round < 200; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(0);
        std::atomic<bool> reaped{false};
        std::thread reaper([&] {
            int status = 0;
            waitpid(child, &status, 0);
            reaped = true;
        });
        int reads = 0;
        EXPECT_NO_THROW({
            while (!reaped && reads < 100000) {
                const std::string fields = ProcStatFieldsAfterName(child);
                if (!fields.empty()) EXPECT_TRUE(fields[0] == 'R' || fields[0] == 'S' || fields[0] == 'Z' ||
                                                 fields[0] == 'X' || fields[0] == 'D')
                    << fields;
                ++reads;
            }
        });
        reaper.join();
        EXPECT_EQ(ReadProcStat(child), "");
    }
}
