/*
 * Cuts the captured output at the first XML marker, lets ReadJUnitDocument count the tests, and
 * falls back to DescribeExitStatus when there is no marker, no parse or no readable count.
 */
#include "core/results/LocalRunVerdict.h"

#include <wx/intl.h>
#include <wx/string.h>

#include <exception>

#include "core/results/JUnitResult.h"
#include "core/run/TestEnd.h"

std::string LocalRunVerdict(const std::string& output, int exitStatus) {
    size_t start = output.find("<?xml");
    // Without an XML declaration the root element marks the start; this prefix also matches
    // "<testsuites".
    if (start == std::string::npos) start = output.find("<testsuite");
    if (start != std::string::npos) {
        try {
            const JUnitReading reading = ReadJUnitDocument(output.substr(start), "", [] { return std::string(); });
            if (reading.parsed && reading.result) {
                const TestRunResult& r = *reading.result;
                // passed needs at least one test, so a document with tests=0 gives "FAIL: 0 of 0
                // tests failed".
                if (r.passed) return wxString::Format(_("PASS: %d tests passed"), r.tests).utf8_string();
                return wxString::Format(_("FAIL: %d of %d tests failed"), r.failed, r.tests).utf8_string();
            }
        } catch (const std::exception&) {
            // An unreadable count: no verdict from the document; how the run ended is said below.
        }
    }
    return wxString::Format(_("The run ended: %s"), wxString::FromUTF8(DescribeExitStatus(exitStatus))).utf8_string();
}
