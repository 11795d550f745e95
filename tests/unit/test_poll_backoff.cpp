// Poll pacing: the jitter keeps every pause within ±10 % of the schedule, keeps its mean, and
// really spreads (a generator stuck on one value would leave a fleet in lock step).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "core/cycle/threads/PollBackoff.h"

TEST(PauseJitter, BoundsMeanAndSpread) {
    for (int ms : {2000, 5000, 10000, 60000}) {
        SCOPED_TRACE(ms);
        std::uint64_t state = 12345u + static_cast<std::uint64_t>(ms);
        constexpr int kDraws = 40000;
        double sum = 0;
        int lo = ms, hi = ms;
        std::array<int, 10> buckets{};
        for (int i = 0; i < kDraws; ++i) {
            const int pause = JitteredPause(ms, 0.10, state);
            ASSERT_GE(pause, ms * 9 / 10);
            ASSERT_LE(pause, ms * 11 / 10);
            sum += pause;
            lo = std::min(lo, pause);
            hi = std::max(hi, pause);
            const int bucket = std::min(9, (pause - ms * 9 / 10) * 10 / (ms / 5 + 1));
            ++buckets[bucket];
        }
        const double mean = sum / kDraws;
        EXPECT_NEAR(mean, ms, ms * 0.002) << "the mean pause stays the configured one";
        EXPECT_LT(lo, ms * 0.905) << "the low end is reached";
        EXPECT_GT(hi, ms * 1.095) << "the high end is reached";
        // Uniform: each tenth of the range holds about a tenth of the draws.
        for (int count : buckets) EXPECT_NEAR(count, kDraws / 10, kDraws / 40);
    }
}

TEST(PauseJitter, NoJitterAndThreadGenerators) {
    std::uint64_t state = 1;
    EXPECT_EQ(JitteredPause(5000, 0.0, state), 5000);
    EXPECT_EQ(JitteredPause(0, 0.1, state), 0);

    // The per-thread generators: draws vary within a thread, and two threads do not repeat
    // each other's sequence (agents cloned from one image must not stay in step).
    auto draw = [] {
        std::vector<int> pauses;
        for (int i = 0; i < 64; ++i) pauses.push_back(JitteredPause(10000));
        return pauses;
    };
    std::vector<int> first, second;
    std::thread a([&] { first = draw(); });
    std::thread b([&] { second = draw(); });
    a.join();
    b.join();
    EXPECT_GT(std::set<int>(first.begin(), first.end()).size(), 40u);
    EXPECT_NE(first, second);
    for (int pause : first) {
        EXPECT_GE(pause, 9000);
        EXPECT_LE(pause, 11000);
    }
}

TEST(PollBackoff, JitteredScheduleStaysAroundTheBackoff) {
    PollBackoff plain(10000, 0.0);
    PollBackoff jittered(10000);
    double sumPlain = 0, sumJittered = 0;
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 25; ++i) {
            const bool failed = i < 24;
            const int want = plain.NextPollInterval(failed);
            const int got = jittered.NextPollInterval(failed);
            ASSERT_GE(got, want * 9 / 10) << "step " << i;
            ASSERT_LE(got, want * 11 / 10) << "step " << i;
            sumPlain += want;
            sumJittered += got;
        }
    }
    EXPECT_NEAR(sumJittered / sumPlain, 1.0, 0.005);
}
