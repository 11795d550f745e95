// The dashboard's time stamps and durations, over the forms the test frameworks write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/settings/DashboardText.h"
#include "support/TestSupport.h"

// Feeds time stamps and durations to the two dashboard formatters and compares the text they
// return. Input that cannot be read comes back unchanged rather than as an error or a blank.
TEST(LocalWhen, OneLocalFormatForEveryFramework) {
    {
    testsupport::ScopedEnv zone("TZ", "JST-9");  // +09:00, no daylight saving, no zone files needed
    tzset();
    const std::pair<const char*, const char*> rows[] = {
        {"2026-12-16T04:08:11.123456+00:00", "2026-12-16 13:08:11"},  // pytest
        {"2026-12-16T04:08:11Z", "2026-12-16 13:08:11"},
        {"2026-12-16T04:08:11-0500", "2026-12-16 18:08:11"},
        {"2026-12-16T13:08:11+09:00", "2026-12-16 13:08:11"},
        {"2026-12-16T23:30:00-02", "2026-12-17 10:30:00"},  // crosses midnight
        {"2026-12-16T13:08:11", "2026-12-16 13:08:11"},       // no zone: local already
        {" 2026-12-16 13:08:11 ", "2026-12-16 13:08:11"},
        {"2026-12-16T13:08:11.5", "2026-12-16 13:08:11"},
        {"yesterday", "yesterday"},
        {"2026-13-01T00:00:00", "2026-13-01T00:00:00"},
        {"2026-12-16T04:08:11+0x:00", "2026-12-16T04:08:11+0x:00"},
        {"", ""},
    };
    // For example, 04:08:11-0500 is 09:08:11 UTC, which is 18:08:11 at +09:00.
    for (const auto& [stamp, want] : rows) EXPECT_EQ(LocalWhen(stamp), want) << stamp;
    }
    // TZ has its earlier value again once the block ends, and the C library must reread it for
    // later tests.
    tzset();
}

// Rounding comes before the choice of unit: 59.996 would round to 60.00 s, so it becomes 1 min 00
// s. From an hour up, seconds are dropped: 90061 is 25 h 1 min 1 s.
TEST(DurationWithUnit, SecondsMinutesHours) {
    const std::pair<const char*, const char*> rows[] = {
        {"0.42", "0.42 s"},          {"0", "0.00 s"},          {"59.994", "59.99 s"},  {"59.996", "1 min 00 s"},
        {"65.2", "1 min 05 s"},      {"3599.4", "59 min 59 s"}, {"3720", "1 h 02 min"}, {"90061", "25 h 01 min"},
        {"", ""},                    {"n/a", "n/a"},           {"-1", "-1"},           {" 1.5 ", "1.50 s"},
    };
    for (const auto& [seconds, want] : rows) EXPECT_EQ(DurationWithUnit(seconds), want) << seconds;
}
