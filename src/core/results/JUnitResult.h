// Judging a finished test from the JUnit XML file its framework left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct TestRunResult {
    int32_t tests = 0;
    int32_t failures = 0;
    int32_t errors = 0;
    std::string time;       // as written in the file; the dashboard shows it as the duration
    std::string timestamp;  // as written, or the local processing time "%Y-%m-%d %H:%M:%S"
    int32_t failed = 0;     // min(tests, failures + errors)
    bool passed = false;    // failed == 0 && tests > 0
};

struct JUnitReading {
    std::string document;  // what goes to the server: the file's bytes, or the load-error JSON
    bool parsed = false;   // the file was well-formed XML; result is set exactly then
    std::optional<TestRunResult> result;
    bool loadError = false;  // document was replaced by {"TEST_LOAD_ERROR": output}
    std::string level;       // log page level word: "PASS", "FAIL" or "WARN" (unparsable file)
    std::string message;     // log page text for that level
};

// Reads resultFile and summarises it. output is the test's trimmed standard output; it becomes
// the load-error document when the file reports no tests and the test printed something.
// Writes the console line "Xml result: Failed to load <file>" for an unparsable file; nothing else
// leaves this function. Throws std::invalid_argument / std::out_of_range for an integer attribute
// that is missing, has no leading digits or exceeds 32 bits (a missing `errors` reads as 0).
JUnitReading ReadJUnitResult(const std::string& resultFile, const std::string& output);
// The same for a document already read (resultFile only names it in messages).
JUnitReading ReadJUnitDocument(std::string document, const std::string& resultFile, const std::string& output);
// Both with the output asked for only when the load-error document needs it (it may run to tens
// of megabytes).
JUnitReading ReadJUnitResult(const std::string& resultFile, const std::function<std::string()>& output);
JUnitReading ReadJUnitDocument(std::string document, const std::string& resultFile,
                               const std::function<std::string()>& output);

// How much of a load-error text is posted: its head and its tail, with a line in between that
// says how many bytes were cut. A test that printed 200 MB must not upload them all.
constexpr size_t kLoadErrorHeadBytes = 64 * 1024;
constexpr size_t kLoadErrorTailBytes = 960 * 1024;

// {"TEST_LOAD_ERROR": text} in compact form, the text bounded as above; invalid UTF-8 replaced.
std::string LoadErrorDocument(const std::string& text);
