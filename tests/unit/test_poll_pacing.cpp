// The pacing of the two worker threads and the reading of a handed-out spec id: pure functions.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "core/cycle/threads/BuildThread.h"
#include "core/cycle/threads/IdleCheckThread.h"
#include "core/cycle/threads/PollBackoff.h"

TEST(PollBackoff, SequencesFromTheBaseInterval) {
    PollBackoff tenSeconds(10000, 0.0);
    std::vector<int> seen;
    for (int i = 0; i < 20; ++i) seen.push_back(tenSeconds.NextPollInterval(true));
    std::vector<int> want;
    for (int ms = 11000; ms <= 29000; ms += 1000) want.push_back(ms);
    want.push_back(10000);  // the accumulated factor passed 3.0
    EXPECT_EQ(seen, want);
    EXPECT_EQ(tenSeconds.NextPollInterval(false), 10000);
    EXPECT_EQ(tenSeconds.NextPollInterval(true), 11000) << "a success resets the factor";

    PollBackoff thirty(30000, 0.0);
    seen.clear();
    for (int i = 0; i < 11; ++i) seen.push_back(thirty.NextPollInterval(true));
    EXPECT_EQ(seen, (std::vector<int>{33000, 36000, 39000, 42000, 45000, 48000, 51000, 54000, 57000, 60000, 30000}));

    struct Row {
        int seconds, idleBase, buildInterval;
    } rows[] = {{1, 10000, 5000}, {2, 10000, 2000}, {3, 10000, 3000}, {5, 5000, 5000},
                {30, 30000, 30000}, {31, 10000, 5000}, {0, 10000, 5000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.seconds);
        EXPECT_EQ(PollBackoff::BaseInterval(row.seconds), row.idleBase);
        EXPECT_EQ(BuildThread::Interval(row.seconds), row.buildInterval);
    }
}

TEST(BuildThreadAnswer, SpecIdReading) {
    EXPECT_EQ(BuildThread::ParseSpecId("17"), 17);
    EXPECT_EQ(BuildThread::ParseSpecId(" -3x"), -3);
    EXPECT_THROW(BuildThread::ParseSpecId("x"), std::invalid_argument);
    EXPECT_THROW(BuildThread::ParseSpecId(""), std::invalid_argument);
    EXPECT_EQ(BuildThread::ParseSpecId("99999999999"), 99999999999LL);
    EXPECT_THROW(BuildThread::ParseSpecId("99999999999999999999"), std::out_of_range);
}
