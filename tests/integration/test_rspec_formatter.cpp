// Our RSpec formatter under real RSpec runs, read back the way the agent reads every result.
#include <gtest/gtest.h>
#include <wx/arrstr.h>
#include <wx/utils.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/run/ExecutionEnv.h"
#include "core/results/JUnitResult.h"
#include "core/run/TestExecutor.h"
#include "support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const std::string Formatter =
    std::string(TANDREL_SOURCE_DIR) + "/resources/runtime/tandrel_rspec_formatter.rb";

bool RSpecInstalled() {
    wxArrayString out, err;
    return wxExecute("rspec --version", out, err, wxEXEC_SYNC | wxEXEC_NOEVENTS) == 0;
}

struct RSpecRun {
    long exitCode;
    std::string output;  // trimmed standard output, as the agent hands it on
};

RSpecRun RunRSpec(const std::string& cwd, const std::string& specFile, const std::string& resultFile,
                  const std::map<std::string, std::string>& extraEnv = {}) {
    // Built as the agent builds it; the folder names hold blanks, so this also proves the quoting.
    const std::string command = "rspec -r " + QuoteCommandArgument(Formatter) +
                                " -f Tandrel::RSpecFormatter --out " + QuoteCommandArgument(resultFile) +
                                " " + QuoteCommandArgument(specFile);
    wxExecuteEnv env;
    env.cwd = wxString::FromUTF8(cwd);
    if (!extraEnv.empty()) {
        std::map<std::string, std::string> vars = CurrentProcessEnvironment();
        for (const auto& [name, value] : extraEnv) vars[name] = value;
        for (const auto& [name, value] : vars) env.env[wxString::FromUTF8(name)] = wxString::FromUTF8(value);
    }
    wxArrayString out, err;
    const long code = wxExecute(wxString::FromUTF8(command), out, err, wxEXEC_SYNC | wxEXEC_NOEVENTS, &env);
    std::string text;
    for (const wxString& line : out) text += line.utf8_string() + "\n";
    const size_t first = text.find_first_not_of(" \t\r\n");
    const size_t last = text.find_last_not_of(" \t\r\n");
    return {code, first == std::string::npos ? std::string() : text.substr(first, last - first + 1)};
}

struct SpecCase {
    const char* name;
    std::string source;
    int32_t tests, failures, errors;
    bool passed;
    std::vector<std::string> inDocument;  // must appear in the XML the server receives
    bool loadError;
};

TEST(RSpecFormatter, RealRunsReadBackByTheAgent) {
    if (!RSpecInstalled()) GTEST_SKIP() << "rspec is not installed";

    const std::vector<SpecCase> cases = {
        {"passing and pending",
         "RSpec.describe 'Login' do\n"
         "  it('logs in') { expect(1 + 1).to eq 2 }\n"
         "  it('remembers the user') { expect([1]).to include 1 }\n"
         "  it('later', skip: 'not yet') { }\n"
         "end\n",
         3,
         0,
         0,
         true,
         {"<skipped message=\"not yet\"/>", "name=\"Login logs in\""},
         false},
        {"failing with markup in the message",
         "RSpec.describe 'Cart <&>' do\n"
         "  it('adds') { expect('a ]]> b').to eq 'c' }\n"
         "  it('totals') { }\n"
         "end\n",
         2,
         1,
         0,
         false,
         {"name=\"Cart &lt;&amp;&gt; adds\"", "]]]]><![CDATA[>", "ExpectationNotMetError"},
         false},
        {"erroring example",
         "RSpec.describe 'Api' do\n"
         "  it('calls') { raise ArgumentError, \"boom\\nsecond line\" }\n"
         "end\n",
         1,
         1,
         0,
         false,
         {"type=\"ArgumentError\"", "message=\"boom&#10;second line\""},
         false},
        {"error outside examples",
         "RSpec.describe 'Hooks' do\n"
         "  after(:context) { raise 'cleanup broke' }\n"
         "  it('runs') { }\n"
         "end\n",
         1,
         0,
         1,
         false,
         {"errors=\"1\"", "cleanup broke"},
         false},
        {"spec file that fails to load",
         "require_relative 'no_such_helper'\n"
         "RSpec.describe('Never') { it('runs') { } }\n",
         0,
         0,
         1,
         false,
         {},
         true},
    };

    TempDir dir;
    const std::string project = dir / "my project";
    std::filesystem::create_directories(project + "/spec dir");
    std::filesystem::create_directories(project + "/test results");
    for (const SpecCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string spec = project + "/spec dir/case_spec.rb";
        const std::string result = project + "/test results/SPEC.result.xml";
        std::filesystem::remove(result);
        WriteFile(spec, c.source);

        const RSpecRun run = RunRSpec(project, spec, result);
        EXPECT_EQ(run.exitCode, c.passed ? 0 : 1) << run.output;
        ASSERT_TRUE(std::filesystem::exists(result)) << run.output;
        const std::string xml = ReadFile(result);

        const JUnitReading reading = ReadJUnitResult(result, run.output);
        ASSERT_TRUE(reading.parsed) << xml;
        EXPECT_EQ(reading.result->tests, c.tests) << xml;
        EXPECT_EQ(reading.result->failures, c.failures) << xml;
        EXPECT_EQ(reading.result->errors, c.errors) << xml;
        EXPECT_EQ(reading.result->passed, c.passed) << xml;
        EXPECT_EQ(reading.loadError, c.loadError) << reading.document;
        for (const std::string& part : c.inDocument)
            EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
        if (c.loadError) {
            // What the server receives names the broken file and the reason.
            EXPECT_EQ(reading.document.rfind("{\"TEST_LOAD_ERROR\":\"", 0), 0u) << reading.document;
            EXPECT_NE(reading.document.find("An error occurred while loading"), std::string::npos)
                << reading.document;
            EXPECT_NE(reading.document.find("no_such_helper"), std::string::npos) << reading.document;
            EXPECT_EQ(reading.message, "0 out of 0 tests failed");
        }
    }
}

TEST(RSpecFormatter, TimestampCarriesTheUtcOffset) {
    if (!RSpecInstalled()) GTEST_SKIP() << "rspec is not installed";
    TempDir dir;
    WriteFile(dir / "a_spec.rb", "RSpec.describe('A') { it('b') { } }\n");
    RunRSpec(dir.path(), dir / "a_spec.rb", dir / "out.xml", {{"TZ", "Etc/GMT-10"}});  // POSIX sign: +10:00
    const JUnitReading reading = ReadJUnitResult(dir / "out.xml", "");
    ASSERT_TRUE(reading.parsed);
    EXPECT_TRUE(
        std::regex_match(reading.result->timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+10:00)")))
        << reading.result->timestamp;
}

}  // namespace
