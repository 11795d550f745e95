// Local verification runs from the Test Output page and the pre-build commands of a build.
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "CycleFixture.h"
#include "core/config/AppPaths.h"

using nlohmann::json;
using testsupport::ReadFile;
using testsupport::RunLoopUntil;
using testsupport::WriteFile;

namespace {

void WriteExecutable(const std::string& path, const std::string& text) {
    WriteFile(path, text);
    chmod(path.c_str(), 0755);
}

struct VerificationFixture : CycleFixture {
    bool RunEnded(size_t runs) const {
        size_t enabled = 0;
        for (bool b : view.runButton) enabled += b;
        return enabled >= runs;
    }
    // A script under proj/tests; the fake pytest runs it as a shell script.
    std::string LocalScript(const std::string& name, const std::string& body) {
        MkDir(work / "proj");
        MkDir(work / "proj/tests");
        const std::string script = work / ("proj/tests/" + name);
        WriteFile(script, body);
        return script;
    }
    // A stopped cycle whose tools are the fakes.
    void StartWithFakeTools() {
        AgentSettings settings = Settings("http://127.0.0.1:1");
        settings.execution_path = kFakeTools + ":/usr/bin:/bin";
        StartCycle(settings, /*start=*/false);
    }
};

}  // namespace

TEST_F(VerificationFixture, RealPytestRunsInTheParentOfItsFolderWithTheApplicationsVariables) {
    MkDir(work / "proj");
    MkDir(work / "proj/tests");
    std::string script = work / "proj/tests/test_probe.py";
    WriteFile(script,
              "import os\n"
              "def test_probe():\n"
              "    with open(os.path.join(os.environ['TD_TEST_REPORT_DIR'], 'probe.txt'), 'w') as f:\n"
              "        f.write(os.getcwd() + '|' + os.environ.get('SHOP_TOKEN', '-') + '|' + os.environ['RUN_IN_TANDREL_AGENT'])\n");
    StartCycle(Settings("http://127.0.0.1:1"), /*start=*/false);

    struct Row {
        std::string app, token;
    } rows[] = {{"shop", "t"}, {"", "-"}};
    size_t runs = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.app);
        view.testOutput.clear();
        cycle->VerifyTest(row.app, script);
        EXPECT_EQ(view.runButton.back(), false) << "Run is disabled while the test runs";
        ++runs;
        ASSERT_TRUE(RunLoopUntil([&] { return RunEnded(runs); }, 30000));
        EXPECT_EQ(view.testOutput.rfind("pytest " + script + "\n\n", 0), 0u) << view.testOutput;
        EXPECT_NE(view.testOutput.find("1 passed"), std::string::npos) << view.testOutput;
        EXPECT_EQ(ReadFile(work / "results/probe.txt"), work / "proj|" + row.token + "|true");
        EXPECT_FALSE(FileExists(work / "results/SPEC.result.xml")) << "a local run writes no result file";
    }
}

TEST_F(VerificationFixture, OutputOrderAndTheUnterminatedLastLine) {
    const std::string script = LocalScript("test_order.py", "echo out-1\necho err-1 >&2\nprintf 'out-2\\nno-newline'\n");
    StartWithFakeTools();
    cycle->VerifyTest("", script);
    ASSERT_TRUE(RunLoopUntil([&] { return RunEnded(1); }, 10000));
    // The command, the verdict (no JUnit document here: how the run ended), then error output
    // and output.
    EXPECT_EQ(view.testOutput,
              "pytest " + script + "\n\n" + "The run ended: exit status 0\n" + "\nerr-1\n" + "out-1\nout-2\n");
}

// A child's end that wx never heard of (its SIGCHLD swallowed here) is still found: the run
// ends, where it would otherwise hang for good.
TEST_F(VerificationFixture, AChildsEndWhoseSignalWasLostIsStillNoticed) {
    const std::string script = LocalScript("test_quick.py", "sleep 0.2\necho quick-done\n");
    StartWithFakeTools();

    // wx's SIGCHLD handler is in place once any asynchronous child has run.
    cycle->VerifyTest("", script);
    ASSERT_TRUE(RunLoopUntil([&] { return RunEnded(1); }, 10000));

    view.testOutput.clear();
    cycle->VerifyTest("", script);
    // The child ends while its signal goes nowhere; no event loop runs meanwhile.
    struct sigaction swallow {}, wxHandler {};
    swallow.sa_handler = [](int) {};
    sigemptyset(&swallow.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &swallow, &wxHandler), 0);
    // Until the child has ended (it waits, unreaped, for someone to notice), however long that takes.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        siginfo_t ended{};
        if (waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0) break;
        if (std::chrono::steady_clock::now() > giveUp) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(sigaction(SIGCHLD, &wxHandler, nullptr), 0);
    EXPECT_TRUE(RunLoopUntil([&] { return RunEnded(2); }, 10000)) << "the end was never noticed";
    EXPECT_NE(view.testOutput.find("quick-done"), std::string::npos) << view.testOutput;
}

TEST_F(VerificationFixture, UnsupportedFileAndMissingProgram) {
    StartCycle(Settings("http://127.0.0.1:1"), /*start=*/false);
    cycle->VerifyTest("", "/p/notes.txt");
    EXPECT_EQ(view.testOutput, "Unsupported test format: /p/notes.txt");
    EXPECT_TRUE(view.runButton.empty()) << "nothing started, Run stays enabled";

    AgentSettings noTools = Settings("http://127.0.0.1:1");
    noTools.execution_path = work / "empty";
    cycle.reset();
    view = RecordingView();
    StartCycle(noTools, false);
    cycle->VerifyTest("", "/p/spec/a_spec.rb");
    EXPECT_EQ(view.runButton, (std::vector<bool>{false, true})) << "a launch failure enables Run again";
}

TEST_F(VerificationFixture, ASecondRunWhileTheFirstStillRunsLosesNothing) {
    const std::string slow = LocalScript("test_slow.py", "sleep 0.4\necho slow-done\n");
    const std::string fast = LocalScript("test_fast.py", "echo fast-done\n");
    StartWithFakeTools();
    cycle->VerifyTest("", slow);
    view.testOutput.clear();  // Clear, then Run again
    cycle->VerifyTest("", fast);
    ASSERT_TRUE(RunLoopUntil([&] { return RunEnded(1); }, 10000));
    ASSERT_TRUE(RunLoopUntil([&] { return view.testOutput.find("slow-done\n") != std::string::npos; }, 10000));
    EXPECT_EQ(view.runButton, (std::vector<bool>{false, false, true}))
        << "only the run in the slot gives the Run button back";
    EXPECT_NE(view.testOutput.find("fast-done\n"), std::string::npos);
    EXPECT_NE(view.testOutput.find("slow-done\n"), std::string::npos) << "the replaced run still reports";
}

TEST_F(VerificationFixture, RealRSpecUsesOurFormatter) {
    MkDir(work / "proj");
    MkDir(work / "proj/spec");
    std::string script = work / "proj/spec/sum_spec.rb";
    WriteFile(script, "RSpec.describe 'sum' do\n  it('adds') { expect(1 + 1).to eq(2) }\nend\n");
    StartCycle(Settings("http://127.0.0.1:1"), false);
    cycle->VerifyTest("", script);
    ASSERT_TRUE(RunLoopUntil([&] { return RunEnded(1); }, 30000));
    EXPECT_EQ(view.testOutput.rfind("rspec -r " + GetRSpecFormatterPath() + " -f Tandrel::RSpecFormatter " + script +
                                        "\n\n",
                                    0),
              0u)
        << view.testOutput;
    EXPECT_NE(view.testOutput.find("tests=\"1\""), std::string::npos) << view.testOutput;
}

using PreBuildFixture = CycleFixture;

TEST_F(PreBuildFixture, BuildStartAndPerTestCommands) {
    std::string bin = work / "bin";
    MkDir(bin);
    WriteExecutable(bin + "/git", "#!/bin/sh\necho \"git $*\"\necho 'Already up to date.'\n");
    std::string marks = work / "marks";
    MkDir(marks);
    MkDir(work / "checkout/spec");
    WriteFile(work / "checkout/spec/test_one.py", "echo '<testsuite tests=\"1\" failures=\"0\" errors=\"0\" time=\"1\"/>' > \"$OUT\"\n");

    AgentSettings settings = Settings("");
    settings.execution_path = bin + ":" + kFakeTools + ":/usr/bin:/bin";
    auto& rows = settings.pre_build_commands;
    rows[0] = {"blog", "Command", "touch " + marks + "/blog", true, /*before each*/ true, false, 0};
    rows[1] = {"", "Command", "touch " + marks + "/disabled", /*enabled*/ false, true, false, 1};
    rows[2] = {"", "Command", "no-such-program-here", true, false, /*background*/ true, 2};
    rows[3] = {"shop", "Command", "echo hello", true, false, false, 3};
    rows[4] = {"", "Command", "git pull", true, false, false, 4};
    rows[5] = {"", "Command", "", true, true, false, 5};

    StartServer({{"build", Build(7)}, {"tests", {{{"spec_file", "test_one.py"}, {"spec_id", 1}}}}});
    settings.url = server->Url();
    testsupport::CaptureStdout console;
    StartCycle(settings);
    ASSERT_TRUE(RunLoopUntil([&] { return view.HasLog("INFO", "Build #7 is completed"); }, 20000))
        << testing::PrintToString(view.logLines);
    cycle.reset();
    std::string printed = console.Text();

    std::string checkout = work / "checkout";
    EXPECT_NE(printed.find("Ignore touch " + marks + "/blog for blog\n"), std::string::npos);
    EXPECT_TRUE(FileExists(marks + "/blog")) << "another application's entry still runs before each test";
    EXPECT_TRUE(log.Contains("Run prebuild command before each test: touch " + marks + "/blog => "));
    EXPECT_FALSE(FileExists(marks + "/disabled"));
    EXPECT_TRUE(view.HasLog("INFO", "{PRE-BUILD} Failed to launch background process 'no-such-program-here"));
    EXPECT_TRUE(view.HasLog("INFO", "{PRE-BUILD} Executing 'echo hello"));
    EXPECT_TRUE(view.HasLog("INFO", "{PRE-BUILD} '" + checkout + "': echo hello => hello | "));
    EXPECT_TRUE(log.Has("{PRE-BUILD} '" + checkout + "': echo hello => hello | "));
    EXPECT_NE(printed.find("in " + checkout + " running command => echo hello\n"), std::string::npos);
    EXPECT_NE(view.testOutput.find("{PRE-BUILD}: git pull\ngit pull\nAlready up to date.\n"), std::string::npos)
        << view.testOutput;
    EXPECT_EQ(server->RequestCount(FakeBuildServer::Report), 1u) << "the build went on after the failed launch";
}

namespace {

// Gone, or a zombie waiting for a parent that is not this test.
bool ProcessGone(const std::string& pidText) {
    if (pidText.empty()) return false;
    const std::string stat = ReadFile("/proc/" + pidText + "/stat");
    if (stat.empty()) return true;
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

// A pre-build command that hangs must not hold the agent: the test time limit ends its whole
// process group (TERM, then KILL after the grace) and the build goes on.
TEST_F(PreBuildFixture, HangingCommandsAreEndedByTheTimeLimitAndTheBuildGoesOn) {
    MkDir(work / "checkout/spec");
    WriteFile(work / "checkout/spec/test_one.py",
              "echo '<testsuite tests=\"1\" failures=\"0\" errors=\"0\" time=\"1\"/>' > \"$OUT\"\n");
    const std::string startPid = work / "start.pid";
    const std::string eachPid = work / "each.pid";

    AgentSettings settings = Settings("");
    settings.test_timeout = 1;
    settings.kill_grace = 1;
    auto& rows = settings.pre_build_commands;
    // At build start: a child that ends on TERM. Before each test: one that ignores TERM, so
    // only the KILL after the grace ends it.
    rows[0] = {"", "Command", "sh -c \"echo $$ > " + startPid + "; exec sleep 60\"", true, false, false, 0};
    rows[1] = {"", "Command", "sh -c \"echo $$ > " + eachPid + "; trap '' TERM; exec sleep 60\"", true, true,
               false, 1};
    rows[2] = {"", "Command", "echo quick", true, false, false, 2};

    StartServer({{"build", Build(7)}, {"tests", {{{"spec_file", "test_one.py"}, {"spec_id", 1}}}}});
    settings.url = server->Url();
    StartCycle(settings);
    ASSERT_TRUE(RunLoopUntil([&] { return view.HasLog("INFO", "Build #7 is completed"); }, 30000))
        << testing::PrintToString(view.logLines);
    cycle.reset();

    const std::string startCommand = settings.pre_build_commands[0].command;
    const std::string eachCommand = settings.pre_build_commands[1].command;
    EXPECT_TRUE(view.HasLog("WARN", "{PRE-BUILD} '" + startCommand + "' was ended after the time limit of 1 s"))
        << testing::PrintToString(view.logLines);
    EXPECT_TRUE(view.HasLog("WARN", "{PRE-BUILD} '" + eachCommand + "' was ended after the time limit of 1 s"));
    EXPECT_TRUE(log.Has("{PRE-BUILD} '" + startCommand + "' was ended after the time limit of 1 s"));
    // A command within the limit is untouched: its output as before, no warning.
    EXPECT_TRUE(view.HasLog("INFO", "{PRE-BUILD} '" + (work / "checkout") + "': echo quick => quick | "));
    EXPECT_FALSE(view.HasLog("WARN", "{PRE-BUILD} 'echo quick' was ended after the time limit of 1 s"));
    EXPECT_EQ(server->RequestCount(FakeBuildServer::Report), 1u) << "the test ran and was reported";
    // Nothing is left running, not even the child that ignored TERM.
    for (const std::string& file : {startPid, eachPid}) {
        std::string pid = ReadFile(file);
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
        SCOPED_TRACE(file + ": " + pid);
        EXPECT_TRUE(RunLoopUntil([&] { return ProcessGone(pid); }, 5000));
    }
}

// Background commands are tracked in a list of their own: two of them outlive neither the
// agent's bookkeeping nor its memory (the agent is destroyed while both run; the sanitizer runs
// see any call into a freed cycle), and both keep running as the user's services.
TEST_F(PreBuildFixture, TwoBackgroundCommandsWhileTheAgentIsDestroyed) {
    const std::string pids = work / "background.pids";
    AgentSettings settings = Settings("");
    auto& rows = settings.pre_build_commands;
    rows[0] = {"", "Command", "sh -c \"echo $$ >> " + pids + "; echo first; exec sleep 30\"", true, false, true, 0};
    rows[1] = {"", "Command", "sh -c \"echo $$ >> " + pids + "; echo second; exec sleep 30\"", true, false, true, 1};
    StartServer({{"build", Build(7)}, {"tests", json::array()}});
    settings.url = server->Url();
    StartCycle(settings);
    ASSERT_TRUE(RunLoopUntil([&] { return view.CountLog("INFO", "{PRE-BUILD} Background Executing '" +
                                                                    rows[1].command) == 1; },
                             10000));
    ASSERT_TRUE(RunLoopUntil(
        [&] {
            const std::string text = ReadFile(pids);
            return std::count(text.begin(), text.end(), '\n') == 2;
        },
        5000));
    cycle.reset();
    testsupport::RunLoopFor(300);  // their drain timers would fire now, into nothing
    std::istringstream lines(ReadFile(pids));
    int alive = 0;
    for (long pid; lines >> pid;) {
        if (!ProcessGone(std::to_string(pid))) ++alive;
        kill(static_cast<pid_t>(pid), SIGKILL);
    }
    EXPECT_EQ(alive, 2) << "background commands are the user's services and outlive the agent";
}

// A pre-build command the build waits for runs off the loop: events are handled within 200 ms
// while it runs, and Stop ends it (TERM to its group) instead of waiting for its 10 s.
TEST_F(PreBuildFixture, TheLoopAnswersWhileAWaitedCommandRunsAndStopEndsIt) {
    const std::string pidFile = work / "waited.pid";
    AgentSettings settings = Settings("");
    settings.pre_build_commands[0] = {"", "Command", "sh -c \"echo $$ > " + pidFile + "; exec sleep 10\"", true,
                                      false, false, 0};
    StartServer({{"build", Build(7)}, {"tests", json::array()}});
    settings.url = server->Url();
    StartCycle(settings);
    ASSERT_TRUE(RunLoopUntil([&] { return !ReadFile(pidFile).empty(); }, 10000));

    using Clock = std::chrono::steady_clock;
    long long worstMs = 0;
    for (int i = 0; i < 5; ++i) {
        bool handled = false;
        const auto queued = Clock::now();
        cycle->CallAfter([&] { handled = true; });
        ASSERT_TRUE(RunLoopUntil([&] { return handled; }, 2000));
        worstMs = std::max<long long>(
            worstMs, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - queued).count());
    }
    EXPECT_LT(worstMs, 200) << "the loop waited on the command";

    const auto stopped = Clock::now();
    cycle->StopAgent();
    std::string pid = ReadFile(pidFile);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    EXPECT_TRUE(RunLoopUntil([&] { return ProcessGone(pid); }, 5000));
    EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(5));
    EXPECT_TRUE(RunLoopUntil(
        [&] { return view.HasLog("WARN", "{PRE-BUILD} '" + settings.pre_build_commands[0].command +
                                             "' was ended because the agent is stopping"); },
        5000));
}
