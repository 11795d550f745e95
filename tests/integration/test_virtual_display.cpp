// The agent's own Xvfb display: build tests reach it through their environment, it survives the
// end-of-test sweep of adopted processes, comes back when it died, and is gone after a stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "CycleFixture.h"
#include "core/run/process/AdoptedProcesses.h"
#include "core/run/process/ChildProcess.h"
#include "core/run/VirtualDisplay.h"

using nlohmann::json;
using testsupport::ReadFile;
using testsupport::RunLoopUntil;
using testsupport::WriteFile;

namespace {

bool XvfbInstalled() {
    const char* path = getenv("PATH");
    return !ResolveProgram("Xvfb", std::string(path ? path : "") + ":/usr/bin:/bin").empty();
}

// Gone for good: not running and not a zombie waiting to be reaped (kill(pid, 0) succeeds on one).
bool Reaped(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string SocketOf(const std::string& display) { return "/tmp/.X11-unix/X" + display.substr(1); }

using LogLines = std::vector<std::pair<std::string, std::string>>;

VirtualDisplay::LogSink Into(LogLines& lines) {
    return [&lines](const std::string& level, const std::string& text) { lines.emplace_back(level, text); };
}

// A test script for the fake pytest: writes the DISPLAY it got and whether an X client could use
// that display, then a passing result.
std::string ProbeScript(const std::string& probeDir, const std::string& name, const std::string& then = "") {
    const auto file = [&](const char* what) { return "'" + probeDir + "/" + name + "." + what + "'"; };
    return "printf '%s' \"${DISPLAY-unset}\" > " + file("display") + "\n" +
           "printf '%s' \"${WAYLAND_DISPLAY-unset}\" > " + file("wayland") + "\n" +
           "if xdpyinfo >/dev/null 2>&1; then echo yes; else echo no; fi > " + file("connected") + "\n" +
           then +
           "cat > \"$OUT\" <<EOF\n<testsuite name=\"s\" tests=\"1\" failures=\"0\" errors=\"0\" time=\"0.1\">"
           "<testcase classname=\"c\" name=\"n\" time=\"0.1\"/></testsuite>\nEOF\n";
}

struct VirtualDisplayFixture : CycleFixture {
    json tests = json::array();

    void SetUp() override {
        CycleFixture::SetUp();
        MkDir(work / "probe");
    }

    void AddTest(const std::string& specFile, const std::string& script) {
        WriteFile(work / ("checkout/spec/" + specFile), script);
        tests.push_back({{"spec_file", specFile}, {"spec_id", 100 + static_cast<int>(tests.size())}});
    }

    std::string Probe(const std::string& name) const { return ReadFile(work / ("probe/" + name)); }

    // Runs every test of `tests` as one build through the cycle, with the given display source.
    void RunBuild(std::function<std::string()> testDisplay, const std::vector<EnvVarEntry>& extraEnv = {}) {
        StartServer({{"build", Build(7)}, {"tests", tests}});
        AgentSettings settings = Settings(server->Url());
        settings.execution_path = kFakeTools + ":/usr/bin:/bin";
        for (const EnvVarEntry& entry : extraEnv) settings.environment_variables.push_back(entry);
        BuildCycle::Options options = CycleOptionsIn(work.path());
        options.testDisplay = std::move(testDisplay);
        cycle = std::make_unique<BuildCycle>(view, settings, options);
        cycle->StartAgent();
        cycle->StartWorkerThreads();
        ASSERT_TRUE(RunLoopUntil([&] { return view.HasLog("INFO", "Build #7 is completed"); }, 30000))
            << testing::PrintToString(view.logLines);
        cycle.reset();
    }
};

}  // namespace

TEST_F(VirtualDisplayFixture, TestsGetTheDisplayWhichSurvivesTheSweepAndComesBackAfterItDied) {
    if (!XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    if (ResolveProgram("xdpyinfo", "/usr/bin:/bin").empty())
        GTEST_SKIP() << "xdpyinfo is not installed (x11-utils)";
    // The agent's own display and Wayland socket must not reach the tests.
    testsupport::ScopedEnv agentDisplay("DISPLAY", ":4242");
    testsupport::ScopedEnv agentWayland("WAYLAND_DISPLAY", "wayland-agent");
    LogLines lines;
    VirtualDisplay display(Into(lines));
    std::string error;
    ASSERT_TRUE(display.Start(&error)) << error;
    const pid_t first = display.Pid();
    const std::string firstDisplay = display.Display();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(firstDisplay.size() > 1 && firstDisplay[0] == ':') << firstDisplay;
    EXPECT_TRUE(Exists(SocketOf(firstDisplay)));

    // The sweep a test's end makes over every process the agent adopted, here over all the
    // agent's children of any age: the display is the agent's own and stays, unreaped.
    EndAdoptedChildren(0, 100);
    EXPECT_EQ(kill(first, 0), 0) << "the sweep ended the display's server";
    EXPECT_EQ(display.Display(), firstDisplay);

    // a: sees the display. b: sees the same one (it outlived a's end), then kills the server.
    // c: gets a server started again before it ran.
    const std::string probe = work / "probe";
    AddTest("test_a.py", ProbeScript(probe, "a"));
    AddTest("test_b.py", ProbeScript(probe, "b", "kill -KILL \"$XVFB_PID\"\n"));
    AddTest("test_c.py", ProbeScript(probe, "c"));
    RunBuild([&] { return display.Display(); }, {{"shop", "XVFB_PID", std::to_string(first), 1}});

    EXPECT_EQ(Probe("a.display"), firstDisplay);
    EXPECT_EQ(Probe("a.wayland"), "unset");
    EXPECT_EQ(Probe("a.connected"), "yes\n");
    EXPECT_EQ(Probe("b.display"), firstDisplay);
    EXPECT_EQ(Probe("b.connected"), "yes\n");
    EXPECT_TRUE(Reaped(first)) << "the killed server was not reaped";
    const pid_t second = display.Pid();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    const std::string secondDisplay = Probe("c.display");
    EXPECT_EQ(display.Display(), secondDisplay);
    EXPECT_EQ(Probe("c.connected"), "yes\n") << "test c ran without a live display";
    EXPECT_EQ(kill(second, 0), 0) << "the new server did not survive test c's end";
    EXPECT_TRUE(view.HasLog("PASS", "1 tests pass OK"));
    EXPECT_EQ(view.rows.size(), 3u);
    // The agent's own environment is untouched.
    EXPECT_STREQ(getenv("DISPLAY"), ":4242");
    EXPECT_STREQ(getenv("WAYLAND_DISPLAY"), "wayland-agent");

    const LogLines want = {{"INFO", "virtual display " + firstDisplay + " (Xvfb, pid " +
                                        std::to_string(first) + ") for the tests"},
                           {"WARN", "virtual display " + firstDisplay + ": Xvfb was ended by signal " +
                                        strsignal(SIGKILL) + "; starting it again"},
                           {"INFO", "virtual display " + secondDisplay + " (Xvfb, pid " +
                                        std::to_string(second) + ") for the tests"}};
    EXPECT_EQ(lines, want);

    // The end: TERM, reaped, its socket removed; no display after it, and no new server.
    display.Stop();
    EXPECT_TRUE(Reaped(second));
    EXPECT_FALSE(Exists(SocketOf(secondDisplay)));
    EXPECT_EQ(display.Pid(), 0);
    EXPECT_EQ(display.Display(), "");
    EXPECT_EQ(display.Pid(), 0);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.back(),
              (std::pair<std::string, std::string>{
                  "INFO", "virtual display " + secondDisplay + " ended: Xvfb exited with status 0"}));
}

// Without the setting, or when the server could not be started, the tests' DISPLAY is whatever
// the agent had.
TEST_F(VirtualDisplayFixture, WithoutTheSettingTestsKeepTheAgentsDisplay) {
    testsupport::ScopedEnv agentDisplay("DISPLAY", ":4242");
    testsupport::ScopedEnv agentWayland("WAYLAND_DISPLAY", "wayland-agent");
    AddTest("test_a.py", ProbeScript(work / "probe", "a"));
    RunBuild({});
    EXPECT_EQ(Probe("a.display"), ":4242");
    EXPECT_EQ(Probe("a.wayland"), "wayland-agent");
}

TEST_F(VirtualDisplayFixture, AMissingServerIsOneLineAndTestsKeepTheAgentsDisplay) {
    testsupport::ScopedEnv agentDisplay("DISPLAY", nullptr);
    LogLines lines;
    VirtualDisplay::Options options;
    options.program = "no-such-x-server-program";
    VirtualDisplay missing(Into(lines), options);
    std::string error;
    EXPECT_FALSE(missing.Start(&error));
    EXPECT_EQ(error, "no-such-x-server-program was not found (install the package xvfb)");
    AddTest("test_a.py", ProbeScript(work / "probe", "a"));
    AddTest("test_b.py", ProbeScript(work / "probe", "b"));
    RunBuild([&] { return missing.Display(); });
    EXPECT_EQ(Probe("a.display"), "unset");
    EXPECT_EQ(Probe("b.display"), "unset");
    // One line, not one more for every test.
    const LogLines want = {{"ERROR",
                            "virtual display: no-such-x-server-program was not found (install the package "
                            "xvfb); tests run without a display of the agent's"}};
    EXPECT_EQ(lines, want);
}

// A server that fails says why in one line, and nothing of it is left behind.
TEST_F(VirtualDisplayFixture, AFailedStartSaysWhyAndLeavesNothingRunning) {
    const std::string pidFile = work / "server.pid";
    struct Row {
        const char* name;
        std::string script;
        std::string wantError;
    };
    const std::string program = work / "fake-x-server";
    const Row rows[] = {
        {"exits at once", "echo \"(EE) no screens found\" >&2\nexit 1\n",
         program + " exited with status 1 before it named a display: (EE) no screens found"},
        {"never names a display", "echo \"waiting for nothing\" >&2\nexec sleep 30\n",
         program + " named no display within 1 s: waiting for nothing"},
        {"writes something else and waits", "echo oops >&3\nexec sleep 30\n",
         program + " wrote \"oops\" where its display number belonged"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(program, "#!/bin/sh\necho $$ > '" + pidFile + "'\n" + row.script);
        chmod(program.c_str(), 0755);
        LogLines lines;
        VirtualDisplay::Options options;
        options.program = program;
        options.startLimitMs = 1000;
        VirtualDisplay display(Into(lines), options);
        std::string error;
        EXPECT_FALSE(display.Start(&error));
        EXPECT_EQ(error, row.wantError);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, "ERROR");
        EXPECT_EQ(lines[0].second,
                  "virtual display: " + row.wantError + "; tests run without a display of the agent's");
        const pid_t pid = static_cast<pid_t>(std::stol(ReadFile(pidFile)));
        EXPECT_TRUE(Reaped(pid)) << "the failed server is still there";
        EXPECT_EQ(display.Pid(), 0);
        EXPECT_EQ(display.Display(), "");
    }
}
