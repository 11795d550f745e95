// A command the agent waits for: its output, its exit code, and worker threads that keep posting
// events to the main thread meanwhile (the build and idle threads never pause for it).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <wx/event.h>
#include <wx/evtloop.h>
#include <wx/process.h>
#include <wx/utils.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/run/process/ProcessGroup.h"
#include "core/run/process/StopSignals.h"
#include "core/run/process/SyncCommand.h"
#include "support/TestSupport.h"

namespace {

ExecutionEnv PlainEnv(const std::string& cwd) {
    ExecutionEnv env;
    env.cwd = cwd;
    const char* path = std::getenv("PATH");
    env.vars["PATH"] = path ? path : "/usr/bin:/bin";
    return env;
}

TEST(SyncCommand, OutputLinesExitCodeAndAMissingProgram) {
    testsupport::TempDir dir;
    // Well past a pipe's 64 KiB on both streams: the wait must drain while the child writes.
    testsupport::WriteFile(dir / "talk.sh",
                           "i=0\nwhile [ $i -lt 3000 ]; do\n"
                           "  echo \"out line $i with some padding to make it longer than usual\"\n"
                           "  echo \"err line $i with some padding to make it longer than usual\" >&2\n"
                           "  i=$((i+1))\ndone\nexit 3\n");
    // An asynchronous child first: wx then watches SIGCHLD, and must not take this one's status.
    auto* async = new wxProcess;
    async->Detach();
    ASSERT_GT(wxExecute("/bin/true", wxEXEC_ASYNC, async), 0);
    std::vector<std::string> out, err;
    int code = RunCommandSync("/bin/sh talk.sh", PlainEnv(dir.path()), out, err);
    EXPECT_EQ(code, 3);
    ASSERT_EQ(out.size(), 3000u);
    ASSERT_EQ(err.size(), 3000u);
    EXPECT_EQ(out.front(), "out line 0 with some padding to make it longer than usual");
    EXPECT_EQ(err.back(), "err line 2999 with some padding to make it longer than usual");

    out = {"stale"};
    err = {"stale"};
    EXPECT_EQ(RunCommandSync("no-such-program-here --version", PlainEnv(dir.path()), out, err), -1);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(err.empty());
}

// Posting from another thread while the main thread waits once reached a nested event loop
// that the wait created and destroyed; the thread sanitizer reported it as a race.
TEST(SyncCommand, EventsPostedByAnotherThreadMeanwhileAreAllDeliveredAfterwards) {
    testsupport::TempDir dir;
    wxEvtHandler receiver;
    std::atomic<int> delivered{0};
    receiver.Bind(wxEVT_THREAD, [&](wxThreadEvent&) { ++delivered; });

    std::atomic<bool> commandDone{false};
    std::atomic<int> posted{0};
    std::thread poster([&] {
        while (!commandDone.load()) {
            wxQueueEvent(&receiver, new wxThreadEvent(wxEVT_THREAD));
            ++posted;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::string> out, err;
    for (int i = 0; i < 40; ++i) EXPECT_EQ(RunCommandSync("echo done", PlainEnv(dir.path()), out, err), 0);
    commandDone = true;
    poster.join();
    EXPECT_EQ(out, std::vector<std::string>{"done"});
    EXPECT_GT(posted.load(), 0);
    EXPECT_TRUE(testsupport::RunLoopUntil([&] { return delivered.load() == posted.load(); }, 5000))
        << delivered.load() << " of " << posted.load();
}

long ReadPid(const std::string& path) {
    std::string text = testsupport::ReadFile(path);
    return text.empty() ? 0 : std::stol(text);
}

// A command that leaves a process in the background: the call returns once the command has
// ended, without waiting for the background process that still holds the output open.
TEST(SyncCommand, ABackgroundProcessHoldingTheOutputDoesNotHoldTheCall) {
    testsupport::TempDir dir;
    std::vector<std::string> out, err;
    const auto start = std::chrono::steady_clock::now();
    int code = RunCommandSync("/bin/sh -c 'echo $$ > group; sleep 60 & echo started'", PlainEnv(dir.path()), out, err);
    const auto waited = std::chrono::steady_clock::now() - start;
    const long group = ReadPid(dir / "group");
    ASSERT_GT(group, 1);
    EXPECT_TRUE(ProcessGroupAlive(group));
    EndProcessGroupNow(group, 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, std::vector<std::string>{"started"});
    EXPECT_LT(waited, std::chrono::seconds(30));
}

// Past the limit the command's whole group is ended, with TERM first when there is a grace.
TEST(SyncCommand, TheTimeLimitEndsTheWholeGroup) {
    struct Case {
        const char* name;
        int grace;
        const char* script;
        bool expectTimedOut;
    };
    const Case cases[] = {
        {"no grace: KILL at once", 0, "echo $$ > group; sleep 60 & sleep 60", true},
        {"TERM ends it within the grace", 5, "echo $$ > group; sleep 60 & sleep 60", true},
        {"TERM ignored: KILL after the grace", 1, "trap '' TERM; echo $$ > group; sleep 60 & sleep 60", true},
        {"ends in time: no limit reached", 5, "echo $$ > group; echo quick", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        testsupport::WriteFile(dir / "run.sh", c.script);
        std::vector<std::string> out, err;
        SyncCommandEnding ending = SyncCommandEnding::AgentStopping;
        RunCommandSync("/bin/sh run.sh", PlainEnv(dir.path()), out, err, {1, c.grace}, &ending);
        EXPECT_EQ(ending, c.expectTimedOut ? SyncCommandEnding::TimeLimit : SyncCommandEnding::Finished);
        const long group = ReadPid(dir / "group");
        ASSERT_GT(group, 1);
        EXPECT_FALSE(ProcessGroupAlive(group));
        if (ProcessGroupAlive(group)) EndProcessGroupNow(group, 0);
    }
}

// A service being stopped must not wait for a hanging command: the signal ends the command's
// group, and the agent acts on the signal once the command has returned, not in the middle.
TEST(SyncCommand, AStopSignalEndsTheCommandAndIsHandledAfterwards) {
    testsupport::TempDir dir;
    int handled = 0;
    auto watcher = std::make_unique<StopSignalWatcher>([&](int) { ++handled; });
    // Let timers run during the wait, as the window's repainting does.
    int handledDuringWait = -1;
    SetSyncCommandWaitHook([&] {
        if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->DispatchTimeout(0);
        handledDuringWait = handled;
    });
    // The signal goes once the command runs (it has written its group), never before: one sent
    // earlier would count as the agent's own and end nothing.
    const std::string groupFile = dir / "group";
    std::thread signaller([groupFile] {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < giveUp && testsupport::ReadFile(groupFile).find('\n') == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(getpid(), SIGTERM);
    });
    // TERM is ignored, so the wait goes on through the grace, long enough for the watcher's timer.
    testsupport::WriteFile(dir / "run.sh", "trap '' TERM; echo $$ > group; echo waiting; sleep 60 & sleep 60");
    std::vector<std::string> out, err;
    SyncCommandEnding ending = SyncCommandEnding::Finished;
    const auto start = std::chrono::steady_clock::now();
    RunCommandSync("/bin/sh run.sh", PlainEnv(dir.path()), out, err, {3600, 1}, &ending);
    const auto waited = std::chrono::steady_clock::now() - start;
    signaller.join();
    SetSyncCommandWaitHook({});

    EXPECT_EQ(ending, SyncCommandEnding::AgentStopping);
    EXPECT_EQ(out, std::vector<std::string>{"waiting"});
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_EQ(handledDuringWait, 0);
    const long group = ReadPid(dir / "group");
    ASSERT_GT(group, 1);
    EXPECT_FALSE(ProcessGroupAlive(group));
    EXPECT_TRUE(testsupport::RunLoopUntil([&] { return handled == 1; }, 5000));
    watcher.reset();
}

TEST(SyncCommand, TheWaitHookRunsWhileTheCommandRuns) {
    testsupport::TempDir dir;
    int calls = 0;
    SetSyncCommandWaitHook([&] { ++calls; });
    std::vector<std::string> out, err;
    RunCommandSync("sleep 0.3", PlainEnv(dir.path()), out, err);
    SetSyncCommandWaitHook({});
    EXPECT_GT(calls, 0);
    const int before = calls;
    RunCommandSync("sleep 0.1", PlainEnv(dir.path()), out, err);
    EXPECT_EQ(calls, before);
}

}  // namespace
