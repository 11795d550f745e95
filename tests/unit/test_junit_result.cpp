// Judging a test from its JUnit XML file.
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <wx/datetime.h>

#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/results/JUnitResult.h"
#include "support/TestSupport.h"

namespace {

using testsupport::CaptureStdout;
using testsupport::ReadFile;

// Feeds result files to ReadJUnitResult and checks the reading it returns: the document, the log
// level and message and, when the file parsed, the counts and the verdict. Whole files come from
// the fixtures folder, while single attribute values are written into a temporary file. Three
// endings are kept apart: a judged result, an unparsable file that gives a warning and no result,
// and a count that cannot be used, which throws.
enum class Outcome { Pass, Fail, Unparsable };

struct JUnitCase {
    const char* file;
    std::string output;  // the test's trimmed standard output
    Outcome outcome;
    // `failed` is failures plus errors, but at most `tests`: 1 + 1 of 3 gives 2, and 2 + 2 of 2
    // also gives 2.
    int32_t tests = 0, failures = 0, errors = 0, failed = 0;
    std::string time;
    std::string timestamp;          // empty: the processing time is expected
    std::string message;            // log page text
    std::string loadErrorDocument;  // empty: the file's own bytes are the document
};

std::string Fixture(const char* name) { return std::string(TANDREL_FIXTURES_DIR) + "/junit/" + name; }

// Fixed-width fields from year down to second sort as text in time order, which the <= checks on
// timestamps rely on.
std::string LocalNow() { return wxDateTime::Now().Format("%Y-%m-%d %H:%M:%S").utf8_string(); }

TEST(ReadJUnitResult, FixtureTable) {
    const std::string printed = "LoadError: cannot load \"x\"\\ \n\t\xe6\x97\xa5\xe6\x9c\xac \x01";
    // Zero tests count as a failure: suites_all_empty.xml has no failures and still fails. There
    // the output decides only the document: printed text becomes the TEST_LOAD_ERROR JSON, while
    // no output leaves the file's own bytes.
    const std::vector<JUnitCase> cases = {
        {"suite_pass.xml", "", Outcome::Pass, 3, 0, 0, 0, "1.2", "2024-01-02T03:04:05", "3 tests pass OK",
         ""},
        {"suite_pass.xml", "output does not matter when passed", Outcome::Pass, 3, 0, 0, 0, "1.2",
         "2024-01-02T03:04:05", "3 tests pass OK", ""},
        {"suite_failure_and_error.xml", "", Outcome::Fail, 3, 1, 1, 2, "0.75", "", "2 out of 3 tests failed",
         ""},
        {"suite_failed_capped.xml", "", Outcome::Fail, 2, 2, 2, 2, "0.1", "2024-05-06T07:08:09",
         "2 out of 2 tests failed", ""},
        {"suites_first_nonempty.xml", "", Outcome::Fail, 4, 1, 0, 1, "2.5", "2024-02-03T04:05:06",
         "1 out of 4 tests failed", ""},
        {"suites_all_empty.xml", printed, Outcome::Fail, 0, 0, 0, 0, "", "", "0 out of 0 tests failed",
         "{\"TEST_LOAD_ERROR\":\"LoadError: cannot load \\\"x\\\"\\\\ \\n\\t\xe6\x97\xa5\xe6\x9c\xac "
         "\\u0001\"}"},
        {"suites_all_empty.xml", "", Outcome::Fail, 0, 0, 0, 0, "", "", "0 out of 0 tests failed", ""},
        // Inside testsuites a missing or unreadable `errors` reads as 0 and drops the timestamp.
        {"suites_chosen_lacks_errors.xml", "", Outcome::Pass, 5, 0, 0, 0, "3.0", "", "5 tests pass OK", ""},
        {"suites_chosen_errors_unreadable.xml", "", Outcome::Fail, 5, 1, 0, 1, "3.0", "",
         "1 out of 5 tests failed", ""},
        // A lone testsuite without `errors` is read with errors 0 and keeps its timestamp.
        {"suite_lacks_errors.xml", "", Outcome::Fail, 4, 1, 0, 1, "0.9", "2024-03-04T05:06:07",
         "1 out of 4 tests failed", ""},
        {"suite_decimal_counts.xml", "", Outcome::Fail, 12, 1, 0, 1, "4.25", "2024-01-02T03:04:05",
         "1 out of 12 tests failed", ""},
        // Unparsable files are still posted as they are, whatever the test printed.
        {"unparsable.xml", "some output", Outcome::Unparsable, 0, 0, 0, 0, "", "", "", ""},
        {"empty.xml", "some output", Outcome::Unparsable, 0, 0, 0, 0, "", "", "", ""},
    };

    for (const JUnitCase& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = Fixture(c.file);

        // Taken on both sides of the call, so a timestamp filled in from the clock must lie
        // between the two even if the second changes meanwhile.
        const std::string before = LocalNow();
        CaptureStdout console;
        const JUnitReading r = ReadJUnitResult(path, c.output);
        const std::string printedLines = console.Text();
        const std::string after = LocalNow();

        // An empty loadErrorDocument stands for two expectations: the document is the file byte
        // for byte, and loadError is false.
        EXPECT_EQ(r.document, c.loadErrorDocument.empty() ? ReadFile(path) : c.loadErrorDocument);
        EXPECT_EQ(r.loadError, !c.loadErrorDocument.empty());

        if (c.outcome == Outcome::Unparsable) {
            EXPECT_FALSE(r.parsed);
            EXPECT_FALSE(r.result.has_value());
            EXPECT_EQ(r.level, "WARN");
            EXPECT_EQ(r.message, "Failed to load result xml file " + path);
            EXPECT_EQ(printedLines, "Xml result: Failed to load " + path + "\n");
            // There is no result to look at here, and the checks below dereference it.
            continue;
        }

        EXPECT_EQ(printedLines, "");
        ASSERT_TRUE(r.parsed);
        // Fatal on purpose: `got` binds to *r.result, and dereferencing an empty optional is
        // undefined.
        ASSERT_TRUE(r.result.has_value());
        const TestRunResult& got = *r.result;
        EXPECT_EQ(got.tests, c.tests);
        EXPECT_EQ(got.failures, c.failures);
        EXPECT_EQ(got.errors, c.errors);
        EXPECT_EQ(got.failed, c.failed);
        EXPECT_EQ(got.passed, c.outcome == Outcome::Pass);
        // The time stays text, so "3.0" must not turn into "3".
        EXPECT_EQ(got.time, c.time);
        // A timestamp from the file is passed on as written, with its `T`; one taken from the
        // clock has a space there.
        if (c.timestamp.empty()) {
            EXPECT_TRUE(std::regex_match(got.timestamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
                << got.timestamp;
            EXPECT_LE(before, got.timestamp);
            EXPECT_LE(got.timestamp, after);
        } else {
            EXPECT_EQ(got.timestamp, c.timestamp);
        }
        EXPECT_EQ(r.level, c.outcome == Outcome::Pass ? "PASS" : "FAIL");
        EXPECT_EQ(r.message, c.message);
    }
}

// These end the completion of the test; the build cycle's error recovery takes over.
TEST(ReadJUnitResult, UnreadableCountsThrow) {
    const std::string file = Fixture("suite_errors_not_a_number.xml");
    EXPECT_THROW(ReadJUnitResult(file, ""), std::invalid_argument) << "present `errors` must be a number";
    EXPECT_THROW(ReadJUnitResult(Fixture("suite_lacks_tests.xml"), ""), std::invalid_argument);
    // out_of_range and invalid_argument are siblings under logic_error, so neither check would
    // accept the other type.
    EXPECT_THROW(ReadJUnitResult(Fixture("suite_tests_too_large.xml"), ""), std::out_of_range);
    // EXPECT_THROW checks only the type, so the call is repeated to read the message, which must
    // name the attribute, its value and the file.
    try {
        ReadJUnitResult(file, "");
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "attribute errors=\"none\" in " + file + " is not a number");
    }
}

// Counts are read from the start of the value, the way strtol does, within 32 bits.
TEST(ReadJUnitResult, IntegerAttributeRules) {
    // Leading white space and one sign are accepted, then digits up to the first other character:
    // "12.0" gives 12 and "0042abc" gives 42, decimal despite the zeros. "- 1" fails because no
    // digit follows the sign directly.
    struct Row {
        std::string value;
        std::optional<int32_t> want;  // nullopt: an error is expected
        bool outOfRange = false;
    };
    const std::vector<Row> rows = {
        {"12", 12},
        {"12.0", 12},
        {"  \t+7", 7},
        {"-3", -3},
        {"0042abc", 42},
        {"1 2", 1},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt, true},
        {"-2147483649", std::nullopt, true},
        {"99999999999999999999999", std::nullopt, true},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"+", std::nullopt},
        {"- 1", std::nullopt},
        {".5", std::nullopt},
    };
    testsupport::TempDir dir;
    const std::string path = dir / "SPEC.result.xml";
    for (const Row& row : rows) {
        SCOPED_TRACE("tests=\"" + row.value + "\"");
        // Only `tests` varies; the same file is overwritten for each row.
        testsupport::WriteFile(path, "<testsuite tests=\"" + row.value + "\" failures=\"0\" errors=\"0\"/>");
        if (row.want) {
            const JUnitReading r = ReadJUnitResult(path, "");
            ASSERT_TRUE(r.result.has_value());
            EXPECT_EQ(r.result->tests, *row.want);
        } else if (row.outOfRange) {
            // 2147483648 is one above the 32-bit maximum but fits a 64-bit long, so strtol's own
            // overflow report would not be enough to reject it.
            EXPECT_THROW(ReadJUnitResult(path, ""), std::out_of_range);
        } else {
            EXPECT_THROW(ReadJUnitResult(path, ""), std::invalid_argument);
        }
    }
}

// Failures plus errors may exceed 32 bits; the verdict must not wrap around into a pass.
TEST(ReadJUnitResult, HugeFailureCountsStillFail) {
    testsupport::TempDir dir;
    const std::string path = dir / "SPEC.result.xml";
    // The sum is 4294967294, which wraps to -2 in 32 bits and could pass for no failures. The true
    // sum is capped at `tests`, giving 5.
    testsupport::WriteFile(path, "<testsuite tests=\"5\" failures=\"2147483647\" errors=\"2147483647\"/>");
    const JUnitReading r = ReadJUnitResult(path, "");
    ASSERT_TRUE(r.result.has_value());
    EXPECT_EQ(r.result->failed, 5);
    EXPECT_FALSE(r.result->passed);
}

TEST(ReadJUnitResult, LoadErrorDocumentSurvivesInvalidUtf8Output) {
    // 0xFF and 0xFE never occur in UTF-8. Each bad byte becomes its own U+FFFD, bytes EF BF BD, so
    // two of them appear in the document.
    const JUnitReading r = ReadJUnitResult(Fixture("suites_all_empty.xml"), "bad \xff\xfe bytes");
    EXPECT_TRUE(r.loadError);
    EXPECT_EQ(r.document, "{\"TEST_LOAD_ERROR\":\"bad \xef\xbf\xbd\xef\xbf\xbd bytes\"}");
}

}  // namespace

// A folder where the result file should be: the read fails, which a stream iterator turned into
// an exception that reset the agent; now it reads as an empty, unparsable document.
TEST(ReadJUnitResult, AFolderInTheFilesPlaceIsReadAsEmpty) {
    testsupport::TempDir dir;
    const std::string folder = dir / "SPEC.result.xml";
    // On Linux a folder can be opened for reading and only the read itself fails, so a check on
    // the open alone would not notice it.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Declared outside because EXPECT_NO_THROW puts its statement in a block of its own, and
    // `parsed` is checked after it.
    JUnitReading r;
    EXPECT_NO_THROW(r = ReadJUnitResult(folder, "printed"));
    EXPECT_FALSE(r.parsed);
}
