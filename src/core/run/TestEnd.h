// How a build test ended: by itself, by its time limit, or stopped on the agent.
#pragma once

#include <time.h>

#include <string>

enum class TestEnd { Normal, TimeLimit, Stopped };

// What result handling needs to know of a test's end.
struct TestEndInfo {
    TestEnd how = TestEnd::Normal;
    std::string reason;  // "the test exceeded the time limit of N s", ...; empty for a normal end
    timespec started{};  // results older than this are not the test's
    std::string exit;    // "exit status 3", "ended by signal 9"
    unsigned long long startTicks = 0;  // the start in clock ticks since boot (process start times' unit)
};

// "exit status N" for a status ≥ 0, "ended by signal N" for -N.
std::string DescribeExitStatus(int status);
