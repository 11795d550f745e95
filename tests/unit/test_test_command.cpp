// Framework command lines built from a handed-out test script.
#include <gtest/gtest.h>
#include <wx/cmdline.h>

#include <string>
#include <vector>

#include "core/config/AppPaths.h"
#include "core/run/TestExecutor.h"
#include "support/TestSupport.h"

namespace {

using testsupport::CaptureStdout;
using testsupport::ScopedEnv;

// How wxExecute cuts a command line into the program's arguments.
std::vector<std::string> SplitLikeWxExecute(const std::string& command) {
    std::vector<std::string> words;
    // The Unix flag makes single quotes, double quotes and backslashes all count, so a quoted
    // value with blanks comes back as one word without its quotes. Both conversions go through
    // UTF-8, so a non-ASCII path can be compared with the expected word as it stands.
    for (const wxString& word :
         wxCmdLineParser::ConvertStringToArgs(wxString::FromUTF8(command), wxCMD_LINE_SPLIT_UNIX))
        words.push_back(word.utf8_string());
    return words;
}

struct CommandCase {
    const char* name;
    std::string script;
    // Positive ids give the build form of a command; 0 and -1 both give the plain one, as the
    // pytest row with 0 and the rspec row with -1 show.
    int32_t buildId;
    // The ant rows show its effect: java/Foo.class becomes -DTestName=java/Foo, and an empty value
    // leaves the test name empty. Playwright's checkout.spec comes from the script path instead,
    // since the plain row has no spec file and still names it.
    std::string specFile;
    // Cucumber gets only the folder of this path: /r/SPEC.result.xml turns into -o /r.
    std::string resultFile;
    const char* testDllPath;  // nullptr: TEST_DLL_PATH unset
    // Empty for an unsupported script: no command is built and only the console line tells why.
    std::string wantCommand;
    // Compared exactly, so an empty string also demands that nothing was printed.
    std::string wantConsole;
};

TEST(BuildTestCommand, FrameworkTable) {
    const std::string formatter = GetRSpecFormatterPath();
    const std::string result = "/r/SPEC.result.xml";
    // Rows append the extension and a closing bar. For /p/v1.2/Makefile the extension is empty and
    // the message ends in two bars, which proves that the dot in the folder name is not taken for
    // one.
    const std::string unsupported = "ERROR: test execution of this file extension not supported yet: |";
    // The extension is matched without regard to case (a.FEATURE, test_a.PY), but the _spec.rb
    // ending is not: LOGIN_SPEC.RB is refused, and its message shows the extension lowered to rb.
    // The script path itself keeps its case in the command. Double blanks in the expected text are
    // part of the contract here, because whole strings are compared.
    const std::vector<CommandCase> cases = {
        {"rspec build", "/p/spec/login_spec.rb", 42, "spec/login_spec.rb", result, nullptr,
         "rspec -r " + formatter +
             " -f Tandrel::RSpecFormatter --out /r/SPEC.result.xml /p/spec/login_spec.rb",
         ""},
        {"rspec plain drops --out", "/p/spec/login_spec.rb", -1, "", result, nullptr,
         "rspec -r " + formatter + " -f Tandrel::RSpecFormatter /p/spec/login_spec.rb", ""},
        {"rb without _spec.rb", "/p/lib/util.rb", 42, "lib/util.rb", result, nullptr, "",
         unsupported + "rb|\n"},
        {"_spec.rb test is case-sensitive", "/p/spec/LOGIN_SPEC.RB", 42, "", result, nullptr, "",
         unsupported + "rb|\n"},
        {"cucumber build gets the results folder", "/p/features/a.FEATURE", 42, "features/a.FEATURE", result,
         nullptr, "cucumber -f junit -o /r /p/features/a.FEATURE", ""},
        {"cucumber plain", "/p/features/a.feature", -1, "", result, nullptr, "cucumber /p/features/a.feature",
         ""},
        {"pytest build, trailing blanks trimmed", "/p/tests/test_a.py \t \n", 3, "tests/test_a.py", result,
         nullptr, "pytest --junit-xml=/r/SPEC.result.xml /p/tests/test_a.py", ""},
        {"pytest plain", "/p/tests/test_a.PY", 0, "", result, nullptr, "pytest /p/tests/test_a.PY", ""},
        {"mocha build", "/p/test/a.js", 3, "test/a.js", result, nullptr,
         "mocha --reporter mocha-junit-reporter --reporter-options mochaFile=/r/SPEC.result.xml /p/test/a.js",
         ""},
        {"mocha plain has two blanks", "/p/test/a.js", -1, "", result, nullptr,
         "mocha --reporter mocha-junit-reporter  /p/test/a.js", ""},
        {"ant build", "/p/java/Foo.class", 3, "java/Foo.class", result, nullptr,
         "ant -buildfile /p/java/build.xml runTest -DTestName=java/Foo", ""},
        {"ant plain has an empty test name", "/p/java/Foo.class", -1, "", result, nullptr,
         "ant -buildfile /p/java/build.xml runTest -DTestName=", ""},
        {"dotnet build without TEST_DLL_PATH", "/p/cs/FieldTest.cs", 3, "cs/FieldTest.cs", result, nullptr,
         "dotnet test  --logger 'junit;LogFilePath=/r/SPEC.result.xml'  --filter FieldSamples.TextFieldTest",
         "Environment variable TEST_DLL_PATH not found.\n"
         "Execute CS Test:  | FieldSamples.TextFieldTest | /r/SPEC.result.xml\n"},
        {"dotnet build with TEST_DLL_PATH", "/p/cs/FieldTest.cs", 3, "cs/FieldTest.cs", result, "/bin/Tests.dll",
         "dotnet test /bin/Tests.dll --logger 'junit;LogFilePath=/r/SPEC.result.xml'  --filter FieldSamples.TextFieldTest",
         "Execute CS Test: /bin/Tests.dll | FieldSamples.TextFieldTest | /r/SPEC.result.xml\n"},
        {"dotnet plain with TEST_DLL_PATH", "/p/cs/FieldTest.cs", -1, "", "", "/bin/Tests.dll",
         "dotnet test /bin/Tests.dll --filter FieldSamples.TextFieldTest",
         "Execute CS Test: /bin/Tests.dll | FieldSamples.TextFieldTest | \n"},
        {"playwright build", "/p/tests/checkout.spec.ts", 3, "tests/checkout.spec.ts", result, nullptr,
         "npx playwright test --headed --reporter=junit checkout.spec", ""},
        {"playwright plain", "/p/tests/checkout.spec.ts", -1, "", result, nullptr,
         "npx playwright test --headed --reporter=junit checkout.spec", ""},
        {"txt unsupported", "/p/report.txt", 3, "report.txt", result, nullptr, "", unsupported + "txt|\n"},
        {"no extension, dot only in a folder name", "/p/v1.2/Makefile", 3, "", result, nullptr, "",
         unsupported + "|\n"},
        // Values with blanks, quotes or backslashes are quoted so that each stays one argument.
        {"blank in checkout and results folder", "/home/u/My Tests/spec/a_spec.rb", 5, "spec/a_spec.rb",
         "/home/u/My Results/SPEC.result.xml", nullptr,
         "rspec -r " + formatter +
             " -f Tandrel::RSpecFormatter --out \"/home/u/My Results/SPEC.result.xml\" "
             "\"/home/u/My Tests/spec/a_spec.rb\"",
         ""},
        {"blank in results folder for cucumber", "/p/features/a.feature", 5, "", "/r s/SPEC.result.xml",
         nullptr, "cucumber -f junit -o \"/r s\" /p/features/a.feature", ""},
        {"quote and backslash in script path", "/p/it's\\x/test_a.py", -1, "", result, nullptr,
         "pytest \"/p/it's\\\\x/test_a.py\"", ""},
        {"ant with blanks in build file and name", "/p/my java/Foo Bar.class", 5, "my java/Foo Bar.class",
         result, nullptr, "ant -buildfile \"/p/my java/build.xml\" runTest -DTestName=\"my java/Foo Bar\"",
         ""},
        {"dotnet result file inside its single quotes", "/p/cs/T.cs", 5, "", "/r/it's here/SPEC.result.xml",
         "/opt/my tests/T.dll",
         "dotnet test \"/opt/my tests/T.dll\" --logger 'junit;LogFilePath=/r/it\\'s here/SPEC.result.xml'  "
         "--filter FieldSamples.TextFieldTest",
         "Execute CS Test: /opt/my tests/T.dll | FieldSamples.TextFieldTest | /r/it's "
         "here/SPEC.result.xml\n"},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be in place before the command is built: the dotnet rows expect the variable's
        // value both in the command and in the console line.
        ScopedEnv dll("TEST_DLL_PATH", c.testDllPath);
        TestRun run;
        run.build_id = c.buildId;
        run.spec_file = c.specFile;
        run.result_file = c.resultFile;
        // Capturing starts before BuildTestCommand because that call itself prints the messages
        // under test.
        CaptureStdout console;
        const std::string command = BuildTestCommand(c.script, run);
        EXPECT_EQ(console.Text(), c.wantConsole);
        EXPECT_EQ(command, c.wantCommand);
    }
}

// The point of quoting: after wxExecute's splitting every value is exactly one argument again.
TEST(BuildTestCommand, QuotedValuesSplitBackIntoSingleArguments) {
    TestRun run;
    run.build_id = 9;
    // Holds a blank, double quotes and a backslash at once, so quoting that forgets one of them
    // changes the words below.
    run.result_file = "/home/u/My \"Results\"/a\\b/SPEC.result.xml";
    const std::string script = "/home/u/My Tests/it's/login_spec.rb";
    // The expected words are the raw values, not their quoted spelling, so this test stays valid
    // if the quoting style changes as long as the splitting undoes it.
    EXPECT_EQ(SplitLikeWxExecute(BuildTestCommand(script, run)),
              (std::vector<std::string>{"rspec", "-r", GetRSpecFormatterPath(), "-f",
                                        "Tandrel::RSpecFormatter", "--out", run.result_file, script}));

    // For dotnet the result file sits inside a word that is already in single quotes, so the
    // apostrophe and the backslash need escaping there while blanks do not. The splitter honours a
    // backslash inside single quotes, unlike a POSIX shell, which is why it\'s works in that
    // place.
    run.result_file = "/r/it's \"x\"\\y/SPEC.result.xml";
    ScopedEnv dll("TEST_DLL_PATH", "/opt/a b/T.dll");
    // Keeps the lines printed for dotnet out of the test's own output; their text is checked in
    // the table above.
    CaptureStdout console;
    EXPECT_EQ(SplitLikeWxExecute(BuildTestCommand("/p/T.cs", run)),
              (std::vector<std::string>{"dotnet", "test", "/opt/a b/T.dll", "--logger",
                                        "junit;LogFilePath=" + run.result_file, "--filter",
                                        "FieldSamples.TextFieldTest"}));

    // Without TEST_DLL_PATH the empty path between the two blanks is no argument at all: dotnet
    // test then looks for a project in its working folder (and fails there without one).
    ScopedEnv unset("TEST_DLL_PATH", nullptr);
    // The inner setting is declared while the outer one is still alive. Locals end in reverse
    // order, so the unset one goes first and the outer one after it.
    EXPECT_EQ(SplitLikeWxExecute(BuildTestCommand("/p/T.cs", run)),
              (std::vector<std::string>{"dotnet", "test", "--logger", "junit;LogFilePath=" + run.result_file,
                                        "--filter", "FieldSamples.TextFieldTest"}));
}

TEST(QuoteCommandArgument, LeavesOrdinaryValuesAloneAndRoundTripsTheRest) {
    // An empty value stays empty and is not turned into a pair of quotes, so it yields no argument
    // after splitting. Semicolon, bar and dollar sign need no quotes either, because the splitting
    // gives them no meaning and wxExecute starts no shell.
    for (const std::string plain :
         {"", "/usr/local/bin/x.rb", "-DTestName=a/b", "日本/テスト.py", "a;b|c$d"}) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(QuoteCommandArgument(plain), plain);
    }
    for (const std::string odd :
         {" ", "a b", "tab\there", "it's", "say \"hi\"", "back\\slash", "end\\", "'\"\\ \t", "\"\""}) {
        SCOPED_TRACE(odd);
        // The neighbours x and y show whether a value leaks out of its word. Left unquoted, the
        // value ending in a backslash would escape the blank after it and swallow y.
        EXPECT_EQ(SplitLikeWxExecute("x " + QuoteCommandArgument(odd) + " y"),
                  (std::vector<std::string>{"x", odd, "y"}));
    }
}

TEST(ParentOfScriptDir, TakesTheFolderAboveTheScriptsFolder) {
    // Two levels are removed: /p/features/login.feature gives /p/features and then /p. The root
    // stays "/" when it is reached, while a relative path with a single folder ends up empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/p/features/login.feature", "/p"},
        {"/home/u/My Tests/e2e/a.spec.ts", "/home/u/My Tests"},
        {"/p/a.feature", "/"},
        {"features/a.feature", ""},
    };
    for (const auto& [path, want] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ParentOfScriptDir(path), want);
    }
}

}  // namespace
