// The per-test overhead of an agent, from a build of trivial tests: the tests stamp their own
// start and exit, the request clock stamps what the server received.
#pragma once

#include <string>
#include <vector>

#include "BenchSupport.h"

namespace bench {

// Writes count trivial test scripts into checkout/spec (test_<i>.py, spec ids 100 + i): each
// prints a line, writes a passing JUnit file and stamps its start and exit into
// stampsDir/<spec id>. Returns the spec files.
std::vector<std::string> WriteTrivialTests(const std::string& checkout, const std::string& stampsDir,
                                           int count);

struct OverheadFigures {
    size_t reported = 0;                // tests whose result the server accepted
    std::vector<double> exitToReport;   // test exit -> its result at the server
    std::vector<double> answerToStart;  // server hands the test out -> the test's first line
    std::vector<double> runTimes;       // the test's first line -> its last
    std::vector<double> okToNext;       // accepted result -> the next next-test request
    std::vector<double> periodExcess;   // between two next-test requests, less the interval
};

OverheadFigures AnalyseOverhead(const std::vector<RequestClock::Stamp>& stamps, const std::string& stampsDir,
                                double intervalMs);

// Prints the figures, each name starting with prefix ("overhead_", "gui_overhead_").
void PrintOverhead(const std::string& prefix, const OverheadFigures& figures, double intervalMs);

}  // namespace bench
