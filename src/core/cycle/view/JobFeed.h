// What the status page and the metrics hear of build tests: start, output, result and delivery.
// Event loop thread only.
#pragma once

#include "core/job/TestJob.h"

class JobFeed {
  public:
    static void TestStarted(const TestRun& test, int timeoutSeconds);
    // Live lines of the running build test.
    static void LiveOutput(const OutputRange& lines);
    // All the test printed, once it has ended.
    static void FinalOutput(const OutputRange& output, const OutputRange& errors);
    static void Finished(const JobResult& result);
    // A test a dead agent left, spoken for at start.
    static void LeftTest(const ResultRow& row);
};
