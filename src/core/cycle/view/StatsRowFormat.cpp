/*
 * Formats one executed test for the dashboard list and echoes its time stamp to standard output.
 */
#include "core/cycle/view/StatsRowFormat.h"

#include <wx/string.h>

#include "core/log/Console.h"

StatsRowTexts FormatStatsRow(const std::string& whenIn, const std::string& specFile, int tests, int failed,
                             bool passed, const std::string& duration) {
    std::string when = whenIn;
    // 2024-03-01T10:20:30+10:00 -> 2024-03-01 10:20:30
    if (when.size() == 25) when = when.substr(0, 10) + " " + when.substr(11, 8);
    PrintOut(when + "\n");

    StatsRowTexts row;
    row.when = " " + when;
    row.specFile = " " + specFile;
    // Failures are named only when some but not all tests failed: 10 with 3 gives "10 (3)", 10
    // with 10 gives "10".
    row.count = (failed != 0 && failed != tests) ? std::to_string(tests) + " (" + std::to_string(failed) + ")"
                                                 : std::to_string(tests);
    row.result = passed ? "OK" : "Failed";
    row.failed = !passed;
    double seconds = 0;
    wxString text = wxString::FromUTF8(duration);
    // Reads and writes with a decimal point whatever the user's locale: "1.5" becomes "1.50".
    row.duration = text.ToCDouble(&seconds) ? wxString::FromCDouble(seconds, 2).utf8_string() : duration;
    return row;
}
