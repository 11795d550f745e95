// The texts of one row of the dashboard's list of executed tests.
#pragma once

#include <string>

struct StatsRowTexts {
    std::string when;      // " " + time stamp (an ISO time with offset is shortened)
    std::string specFile;  // " " + spec file
    std::string count;     // "10" or "10 (3)"
    std::string result;    // "OK" or "Failed"
    std::string duration;  // two decimals; the text unchanged when it is not a number
    bool failed = false;
};

// Also prints the (possibly shortened) time stamp on standard output.
StatsRowTexts FormatStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                             bool passed, const std::string& duration);
