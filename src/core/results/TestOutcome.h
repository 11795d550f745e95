// How one build test came out, as the document posted for it says: the one vocabulary of every
// view (Dashboard row, console line, JSON outcome, metrics, build summary).
#pragma once

#include <string>

enum class TestOutcome { Pass, Fail, LoadError, TimeLimit, Stopped };
inline constexpr int kTestOutcomeCount = 5;
// The machine word of each outcome ("pass", "fail", "load_error", "time_limit", "stopped").
const char* TestOutcomeLabel(TestOutcome outcome);

// One row of a build test's result, for the views.
struct ResultRow {
    std::string when;      // the result's own time stamp, or the local time it was judged
    std::string specFile;
    int tests = 0;
    int failed = 0;
    std::string duration;  // as the result file gives it; empty without one
    TestOutcome outcome = TestOutcome::Pass;
    // Why a test did not come out on its own (time limit, Stop, load error); empty when it did.
    std::string reason;
};
