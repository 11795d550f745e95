// The framework table: for every framework, the command it gets, the folder it runs in, the
// environment it adds, what happens after its run, and how it is detected; and the rules that
// pick a framework for a script.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/config/AppPaths.h"
#include "core/run/Framework.h"
#include "core/run/SpecPathGuard.h"
#include "core/run/TestExecutor.h"
#include "support/TestSupport.h"

namespace {

using Env = std::map<std::string, std::string>;

struct Row {
    const char* id;
    std::string script;
    std::string specFile;
    std::string buildCommand;  // with result file /r/SPEC.result.xml
    std::string plainCommand;
    std::string workingFolder;  // checkout /c
    Env extraEnvironment;
    AfterRun afterRun;
    std::string detectCommand;
    std::string detectProgram;
    std::string displayName;
};

TEST(FrameworkTable, EveryFrameworkFromScriptToDetection) {
    testsupport::ScopedEnv dll("TEST_DLL_PATH", "/bin/Tests.dll");
    const std::string f = GetRSpecFormatterPath();
    const std::string result = "/r/SPEC.result.xml";
    const std::vector<Row> rows = {
        {"rspec", "/c/spec/login_spec.rb", "spec/login_spec.rb",
         "rspec -r " + f + " -f Tandrel::RSpecFormatter --out /r/SPEC.result.xml /c/spec/login_spec.rb",
         "rspec -r " + f + " -f Tandrel::RSpecFormatter /c/spec/login_spec.rb", "/c", {}, AfterRun::None,
         "rspec --version", "rspec", "RSpec"},
        {"cucumber", "/c/features/a.feature", "features/a.feature", "cucumber -f junit -o /r /c/features/a.feature",
         "cucumber /c/features/a.feature", "/c", {}, AfterRun::MoveFirstTestMadeXml, "cucumber --version",
         "cucumber", "Cucumber"},
        {"mocha", "/c/test/a.js", "test/a.js",
         "mocha --reporter mocha-junit-reporter --reporter-options mochaFile=/r/SPEC.result.xml /c/test/a.js",
         "mocha --reporter mocha-junit-reporter  /c/test/a.js", "/c", {}, AfterRun::None, "mocha --version", "mocha",
         "Mocha"},
        {"pytest", "/c/tests/test_a.py", "tests/test_a.py", "pytest --junit-xml=/r/SPEC.result.xml /c/tests/test_a.py",
         "pytest /c/tests/test_a.py", "/c", {}, AfterRun::None, "pytest --version", "pytest", "pytest"},
        {"playwright", "/c/tests/checkout.spec.ts", "tests/checkout.spec.ts",
         "npx playwright test --headed --reporter=junit checkout.spec",
         "npx playwright test --headed --reporter=junit checkout.spec", "/c",
         {{"PLAYWRIGHT_JUNIT_OUTPUT_NAME", result}}, AfterRun::None, "npx --no-install playwright --version", "npx",
         "Playwright"},
        {"dotnet", "/c/Tests/FieldTest.cs", "Tests/FieldTest.cs",
         "dotnet test /bin/Tests.dll --logger 'junit;LogFilePath=/r/SPEC.result.xml'  --filter "
         "FieldSamples.TextFieldTest",
         "dotnet test /bin/Tests.dll --filter FieldSamples.TextFieldTest", "/c", {}, AfterRun::None,
         "DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet --version", "dotnet", "dotnet test"},
        {"ant", "/c/java/LoginTest.class", "java/LoginTest.class",
         "ant -buildfile /c/java/build.xml runTest -DTestName=java/LoginTest",
         "ant -buildfile /c/java/build.xml runTest -DTestName=java/LoginTest", "/c", {}, AfterRun::None,
         "ant -version", "ant", "Ant"},
    };
    // Cucumber and Playwright run above the scripts' folder (their projects keep their support
    // files there), every other framework in the checkout.
    const std::set<std::string> aboveScripts = {"cucumber", "playwright"};

    std::set<std::string> covered;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const Framework* framework = FrameworkForScript(row.script);
        ASSERT_NE(framework, nullptr);
        EXPECT_EQ(framework->id, row.id);
        covered.insert(framework->id);

        TestRun run;
        run.build_id = 9;
        run.spec_file = row.specFile;
        run.script_path = row.script;
        run.result_file = result;
        {
            testsupport::CaptureStdout quiet;  // dotnet names its assembly on the console
            EXPECT_EQ(BuildTestCommand(row.script, run), row.buildCommand);
            run.build_id = -1;
            EXPECT_EQ(BuildTestCommand(row.script, run), row.plainCommand);
            quiet.Text();
        }

        const std::string folder = aboveScripts.count(row.id) ? DirectoryPartOf(DirectoryPartOf(row.script)) : "/c";
        EXPECT_EQ(WorkingFolderFor(*framework, row.script, "/c"), folder);
        EXPECT_EQ(framework->ExtraEnvironment(result), row.extraEnvironment);
        EXPECT_EQ(framework->afterRun, row.afterRun);
        EXPECT_EQ(framework->detection.versionCommand, row.detectCommand);
        EXPECT_EQ(framework->detection.program, row.detectProgram);
        EXPECT_EQ(framework->displayName, row.displayName);
        EXPECT_EQ(FrameworkById(row.id), framework);
        // Nothing the server names reaches a tool as an option, whatever the framework.
        run.build_id = 9;
        EXPECT_EQ(RefuseSpec(run, "/c"), "");
    }
    std::set<std::string> all;
    for (const Framework& framework : AllFrameworks()) all.insert(framework.id);
    EXPECT_EQ(covered, all) << "a framework of the table has no row here";
    EXPECT_EQ(all.size(), AllFrameworks().size()) << "two frameworks share an id";
}

// A mistake a new entry can make: a template whose %s do not match its arguments, a result
// place without what it needs, or an extension another entry already takes.
TEST(FrameworkTable, EntriesAreWhole) {
    auto placeholders = [](const std::string& text) {
        size_t n = 0;
        for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", at + 2)) ++n;
        return n;
    };
    for (const Framework& framework : AllFrameworks()) {
        SCOPED_TRACE(framework.id);
        EXPECT_EQ(placeholders(framework.buildTemplate), framework.buildArguments.size());
        EXPECT_EQ(placeholders(framework.plainTemplate), framework.plainArguments.size());
        EXPECT_FALSE(framework.displayName.empty());
        EXPECT_FALSE(framework.detection.label.empty());
        EXPECT_FALSE(framework.detection.program.empty());
        EXPECT_EQ(framework.detection.id, framework.id);
        EXPECT_EQ(framework.resultPlace == ResultPlace::NamedInEnvironment, !framework.resultVariable.empty());
        // Cucumber names a folder, so only such a framework needs its file moved afterwards.
        EXPECT_EQ(framework.afterRun == AfterRun::MoveFirstTestMadeXml,
                  framework.resultPlace == ResultPlace::FolderOnCommand);
        const std::string sample = "/c/x/sample" + framework.pathMustContain + "." + framework.extension;
        const Framework* found = FrameworkForScript(sample);
        ASSERT_NE(found, nullptr) << sample;
        EXPECT_EQ(found->id, framework.id) << sample << " is taken by an earlier entry";
    }
}

TEST(FrameworkForTest, TheRulesOfABuildTest) {
    struct Case {
        const char* script;
        const char* syntax;
        const char* want;  // nullptr: not supported
    } cases[] = {
        {"/c/features/a.feature", "", "cucumber"},
        {"/c/features/a.FEATURE", "", "cucumber"},
        {"/c/features/a.feature", "playwrighttest", "cucumber"},
        {"/c/tests/a.spec.ts", "", "playwright"},
        // A Playwright build runs its scripts with Playwright's folder and result variable.
        {"/c/tests/a.js", "playwrighttest", "playwright"},
        {"/c/tests/a.txt", "playwrighttest", "playwright"},
        {"/c/tests/a.js", "mocha", "mocha"},
        {"/c/tests/test_a.py \t", "", "pytest"},
        {"/c/lib/util.rb", "", nullptr},
        {"/c/spec/LOGIN_SPEC.RB", "", nullptr},
        {"/c/report.txt", "", nullptr},
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " / " + c.syntax);
        const Framework* framework = FrameworkForTest(c.script, c.syntax);
        if (!c.want) {
            EXPECT_EQ(framework, nullptr);
            continue;
        }
        ASSERT_NE(framework, nullptr);
        EXPECT_EQ(framework->id, c.want);
    }
}

}  // namespace
