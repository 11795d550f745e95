// One build test carried by one TestJob, with its real collaborators (child processes, the
// reporter, the sender against the fake build server, the journal) and recorders for what it
// tells: however the test ends, exactly one outcome, the right verdict, the slot given back once,
// one result at the server and no record left in running/.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "CycleFixture.h"
#include <wx/dir.h>

#include <set>

#include "core/delivery/ResultForm.h"
#include "core/job/JobJournal.h"
#include "core/job/JournalRecovery.h"
#include "core/job/TestJob.h"
#include "core/run/PreBuildRunner.h"
#include "core/status/AgentMetrics.h"

using nlohmann::json;
using testsupport::RunLoopUntil;
using testsupport::WriteFile;

namespace {

// The text is put between single quotes in the shell scripts below, so it must hold no single
// quote itself. The clock test looks for its tests="2" failures="0" in the posted form.
std::string PassingSuite() {
    return "<?xml version=\"1.0\"?>\n<testsuite name=\"s\" tests=\"2\" failures=\"0\" errors=\"0\" time=\"0.1\" "
           "timestamp=\"2024-01-02T03:04:05\"></testsuite>\n";
}
// Differs from the passing suite in failures="1" alone, so a Fail verdict can come from nothing
// but that count.
std::string FailingSuite() {
    return "<?xml version=\"1.0\"?>\n<testsuite name=\"s\" tests=\"2\" failures=\"1\" errors=\"0\" time=\"0.1\" "
           "timestamp=\"2024-01-02T03:04:05\"></testsuite>\n";
}

// Everything the job tells, recorded; the sender's outcomes go to the reporter itself.
struct JobRecorder : wxEvtHandler, DeliveryListener, RunListener, ReportListener, JobEvents {
    // Grows by one for each OnJobFinished call, so a size of 1 is the proof that a job told
    // exactly one outcome.
    std::vector<JobResult> finished;
    std::vector<ResultRow> rows;
    std::vector<std::string> errors;
    std::vector<std::string> logs;
    int outputs = 0;

    // The push is queued on the event loop, so the entry shows up only once the loop has run
    // again. The text is captured by value because the reference may be gone by then.
    void OnDeliveryLog(const std::string&, const std::string& text) override {
        CallAfter([this, text] { logs.push_back(text); });
    }
    void OnOutboxCount(int) override {}
    void OnRunOutput(const void*, const OutputRange&) override {}
    void OnRunOutputEnd(const void*) override {}
    void OnRunLog(const std::string&, const std::string& text) override { logs.push_back(text); }
    void OnRunFinalOutput(const OutputRange&, const OutputRange&) override {}
    void OnReportLog(const std::string&, const std::string& text) override { logs.push_back(text); }
    void OnResultRow(const ResultRow& row) override { rows.push_back(row); }
    void OnJobLog(const std::string&, const std::string& text) override { logs.push_back(text); }
    void OnJobTestStarting(const TestRun&, int) override {}
    void OnJobOutput(const OutputRange&, const OutputRange&) override { ++outputs; }
    void OnJobFinished(const JobResult& result) override { finished.push_back(result); }
    void OnJobError(const std::string& what) override { errors.push_back(what); }
};

// Lists the top level of the folder only: a record moved to running/damaged does not count as one
// in running/. A folder that cannot be opened gives an empty list, just like an empty one.
std::vector<std::string> JsonFilesIn(const std::string& folder) {
    std::vector<std::string> names;
    wxDir dir(wxString::FromUTF8(folder));
    wxString name;
    // GetFirst has already fetched a name, so the loop body must run once before GetNext is asked
    // for another.
    if (dir.IsOpened() && dir.GetFirst(&name, "*.json", wxDIR_FILES)) do
            names.push_back(name.utf8_string());
        while (dir.GetNext(&name));
    return names;
}

// One test's world: checkout, results, journal and outbox folders, the fake server, and the
// collaborators a job is given.
struct JobWorld {
    // Members are destroyed in reverse order, so the folder, declared first, outlives the objects
    // that work in it.
    testsupport::TempDir work;
    // Declared ahead of the sender, reporter, pre-build runner and job because they are given
    // references to it.
    JobRecorder recorder;
    std::unique_ptr<FakeBuildServer> server;
    std::unique_ptr<ResultSender> sender;
    std::unique_ptr<ResultReporter> reporter;
    std::unique_ptr<PreBuildRunner> preBuild;
    std::unique_ptr<JobJournal> journal;
    std::unique_ptr<TestJob> job;
    // Counted up by the callback of the SlotToken, which captures this; a JobWorld must therefore
    // stay where it was built while its job lives.
    int released = 0;

    // startSender false: as at start-up, the sender goes through the outbox once started.
    // clocks: what the sender reads the clocks as (null: the machine's).
    JobWorld(const std::string& specFile, const std::string& script, bool startSender = true,
             std::function<ResultClocks()> clocks = {}, int firstResendMs = 5000) {
        // mkdir makes one level at a time, so "checkout" has to come before "checkout/spec".
        for (const char* folder : {"checkout", "checkout/spec", "results", "running"})
            mkdir((work / folder).c_str(), 0777);
        // Must be the same place that MakeJob puts together as ui_tests_dir + "/" + specFile, or
        // the job would find no script to run.
        WriteFile(work / ("checkout/spec/" + specFile), script);
        // Describes the same build 7 and spec 100 that MakeJob fills in by hand. The two have to
        // be kept in step, since the job's snapshot is not read from the server.
        server = std::make_unique<FakeBuildServer>(
            json{{"build", {{"build_id", 7}, {"mode", "functional_testing"}, {"app_name", "shop"},
                            {"test_syntax_framework", "RSpec"}, {"agent_work_dir", work / "checkout"},
                            {"ui_tests_dir", "spec"}, {"agents_count", 1}}},
                 {"tests", json::array({{{"spec_file", specFile}, {"spec_id", 100}}})}});
        // Settings() and MakeJob ask the server for its URL later on, so it is up before either is
        // called.
        server->Start();
        ResultSender::Options options;
        // Short, so that tests with refused posts get through their retries quickly. firstResendMs
        // sets the wait before the outbox is tried again; the clock test lowers it from 5000 to
        // 800 to stay inside its time limit.
        options.retryWaitMs = 10;
        options.clocks = std::move(clocks);
        options.firstResendMs = firstResendMs;
        sender = std::make_unique<ResultSender>(work / "outbox", recorder, options);
        if (startSender) sender->Start();
        reporter = std::make_unique<ResultReporter>(recorder, *sender, 10);
        preBuild = std::make_unique<PreBuildRunner>(recorder);
        journal = std::make_unique<JobJournal>(work / "running");
    }

    // Users go before what they use: the job refers to the reporter, the runner and the journal,
    // and the reporter refers to the sender. The sender is stopped while the server still runs, so
    // a last post does not meet a closed server.
    ~JobWorld() {
        job.reset();
        reporter.reset();
        sender->Stop();
        preBuild.reset();
        server->Stop();
    }

    AgentSettings Settings() const {
        AgentSettings s;
        s.url = server->Url();
        s.name = "agent-1";
        s.test_results_dir = work / "results";
        // The fake tools come first in the search path, so a program of the same name in /usr/bin
        // is not picked instead.
        s.execution_path = kFakeTools + ":/usr/bin:/bin";
        s.archive = false;
        s.kill_grace = 1;
        s.pre_build_commands.resize(6);
        return s;
    }

    // A job as the cycle makes it at hand-out, its record journalled.
    void MakeJob(const std::string& specFile, int limitSeconds = 30) {
        // Filled in by hand, with no hand-out from the server. The settings, the build, the test
        // run and the journal record repeat the same ids, and these must agree for the result and
        // the record to belong together.
        JobSnapshot snapshot;
        snapshot.settings = Settings();
        snapshot.settings.test_timeout = limitSeconds;
        snapshot.build.build_id = 7;
        snapshot.build.app_name = "shop";
        snapshot.build.agent_work_dir = work / "checkout";
        snapshot.build.ui_tests_dir = work / "checkout/spec";
        TestRun& run = snapshot.test;
        run.build_id = 7;
        run.spec_id = 100;
        run.spec_file = specFile;
        run.script_path = snapshot.build.ui_tests_dir + "/" + specFile;
        run.result_file = work / "results/SPEC.result.xml";
        // Built after the run's other fields because BuildTestCommand is given the run and may
        // draw on them, the result file among them.
        run.command = BuildTestCommand(run.script_path, run);
        snapshot.record.serverUrl = server->Url();
        snapshot.record.agentName = "agent-1";
        snapshot.record.buildId = 7;
        snapshot.record.specId = 100;
        snapshot.record.specFile = specFile;
        JobJournal::DescribeThisAgent(snapshot.record);
        std::string error;
        // The record is on disk before the job exists, so the later check that running/ is empty
        // shows a real removal. Write returns an empty path on failure and puts the reason in
        // error.
        snapshot.journalPath = journal->Write(snapshot.record, error);
        // A fatal assertion leaves this method only, before job is set; it can be used here
        // because the method returns void.
        ASSERT_FALSE(snapshot.journalPath.empty()) << error;
        snapshot.env.vars = {{"PATH", snapshot.settings.execution_path}};
        // The snapshot is moved into the job, so nothing may read it after this line.
        job = std::make_unique<TestJob>(std::move(snapshot), SlotToken([this] { ++released; }),
                                        TestJob::Collaborators{recorder, *reporter, *preBuild, *journal}, recorder);
    }

    // Counts refused posts too: three answered with 503 and one accepted make 4.
    size_t Posts() const { return server->RequestCount(FakeBuildServer::Report); }
};

}  // namespace

// Each row runs in a fresh JobWorld, so the counts start from zero. The action, if there is one,
// is applied either before the start (the throwing hook) or once the child runs (stop and reset).
// After that the same checks hold for all rows, apart from the result row, which is checked only
// for jobs that were not aborted.
TEST(TestJob, EveryWayATestEndsGivesExactlyOneOutcome) {
    enum class Act { None, StopMidTest, ResetMidTest, ThrowBeforeReading };
    struct Row {
        const char* name;
        std::string specFile;
        std::string script;
        // Becomes the job's test_timeout. Only the "time limit" row sets it below its script's
        // length: 1 against sleep 30.
        int limitSeconds;
        Act act;
        TestOutcome outcome;
        // Tells two kinds of LoadError apart: a test that gave no usable result has false, a job
        // ended through Abort has true.
        bool aborted;
    };
    // printf gets the suite as an argument to '%s', so a percent sign or backslash in it would not
    // be taken as formatting.
    const std::string writesPass = "printf '%s' '" + PassingSuite() + "' > \"$OUT\"\n";
    const std::vector<Row> rows = {
        {"pass", "pass.py", writesPass, 30, Act::None, TestOutcome::Pass, false},
        {"fail", "fail.py", "printf '%s' '" + FailingSuite() + "' > \"$OUT\"\n", 30, Act::None, TestOutcome::Fail,
         false},
        {"time limit", "slow.py", "sleep 30\n", 1, Act::None, TestOutcome::TimeLimit, false},
        {"no result file", "silent.py", "echo nothing written\n", 30, Act::None, TestOutcome::LoadError, false},
        {"start failure", "notes.txt", "not a test\n", 30, Act::None, TestOutcome::LoadError, false},
        {"stop mid-test", "stopped.py", "sleep 30\n", 30, Act::StopMidTest, TestOutcome::Stopped, false},
        {"reset mid-test", "reset.py", "sleep 30\n", 30, Act::ResetMidTest, TestOutcome::LoadError, true},
        {"exception inside the agent", "boom.py", writesPass, 30, Act::ThrowBeforeReading, TestOutcome::LoadError,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        JobWorld w(row.specFile, row.script);
        if (row.act == Act::ThrowBeforeReading) {
            // Stands in for an error in the agent's own code between the end of the test and the
            // reading of its result. The hooks are set before MakeJob, so the error handler looks
            // up w.job when it is called, not now, while it is still null.
            w.reporter->SetBeforeReading([](const TestEndInfo&, const AgentSettings&) -> std::string {
                throw std::runtime_error("unreadable count");
            });
            // The cycle's error handler resets the agent, which aborts the job.
            w.reporter->SetErrorHandler([&w](const std::string&) { w.job->Abort("the agent hit an unexpected error"); });
        }
        w.MakeJob(row.specFile, row.limitSeconds);
        w.job->Start();
        if (row.act == Act::StopMidTest || row.act == Act::ResetMidTest) {
            // Without this wait the stop or reset could come before the child process exists, and
            // the row would no longer test an end in mid-test.
            ASSERT_TRUE(RunLoopUntil([&] { return w.job->ProcessRunning(); }, 5000));
            if (row.act == Act::StopMidTest)
                w.job->End(TestEnd::Stopped);
            else
                w.job->Abort("the agent hit an unexpected error while handling the test");
        }
        // The wait is half the length of the scripts' sleep 30, so a job that merely sat out its
        // script would fail here.
        ASSERT_TRUE(RunLoopUntil([&] { return !w.recorder.finished.empty(); }, 15000));
        ASSERT_TRUE(w.server->WaitForRequestCount(FakeBuildServer::Report, 1, 5000));
        // The end of the child is waited for separately from the outcome: a job that told its
        // outcome but left its process running must fail.
        ASSERT_TRUE(RunLoopUntil([&] { return !w.job->ProcessRunning(); }, 5000));
        testsupport::RunLoopFor(200);  // anything late would show now

        // Fatal, because the next lines read element 0.
        ASSERT_EQ(w.recorder.finished.size(), 1u);
        EXPECT_EQ(w.recorder.finished[0].outcome, row.outcome);
        EXPECT_EQ(w.recorder.finished[0].aborted, row.aborted);
        EXPECT_EQ(w.released, 1) << "the slot is given back exactly once";
        EXPECT_EQ(w.Posts(), 1u) << "one result at the server";
        EXPECT_TRUE(JsonFilesIn(w.work / "running").empty()) << "the record goes once the result is safe";
        EXPECT_TRUE(JsonFilesIn(w.work / "outbox").empty());
        if (!row.aborted) {
            ASSERT_EQ(w.recorder.rows.size(), 1u);
            EXPECT_EQ(w.recorder.rows[0].outcome, row.outcome) << "the row says what was posted";
            // The two sides must match. Pass and Fail need an empty reason, while TimeLimit,
            // Stopped and an unaborted LoadError need one with text.
            EXPECT_EQ(w.recorder.rows[0].reason.empty(),
                      row.outcome == TestOutcome::Pass || row.outcome == TestOutcome::Fail)
                << "the row says why a test did not come out on its own: " << w.recorder.rows[0].reason;
        }
        // The whole request is searched as text, so it does not matter which part carries the
        // marker. It is expected for time limit and stop as well, not just for load errors.
        const std::string posted = w.server->Requests(FakeBuildServer::Report)[0].dump();
        EXPECT_EQ(posted.find("TEST_LOAD_ERROR") != std::string::npos,
                  row.outcome != TestOutcome::Pass && row.outcome != TestOutcome::Fail)
            << posted;
        // Destroyed here rather than by JobWorld, so that a second release would still be seen, as
        // a count of 2.
        w.job.reset();
        EXPECT_EQ(w.released, 1) << "destroying a finished job releases nothing more";
    }
}

// A job destroyed before it finished (the agent quitting) still gives the slot back.
TEST(TestJob, TheSlotGoesBackEvenWhenTheJobIsDestroyedUnfinished) {
    JobWorld w("long.py", "sleep 30\n");
    w.MakeJob("long.py");
    w.job->Start();
    ASSERT_TRUE(RunLoopUntil([&] { return w.job->ProcessRunning(); }, 5000));
    // The event loop does not run between EndNow and the destruction, so the job has to give the
    // slot back without help from later events.
    w.job->EndNow();
    w.job.reset();
    EXPECT_EQ(w.released, 1);
    EXPECT_TRUE(w.recorder.finished.empty()) << "no outcome is invented for a job that never ended";
}

// Records made here differ only in server URL and spec id; spec 101 gives the file "spec/101.rb".
// Both are what the recovery test tells them apart by.
static JobRecord DeadRecord(const std::string& url, int64_t spec) {
    JobRecord record;
    record.serverUrl = url;
    record.agentName = "agent-1";
    record.browser = "chrome";
    record.buildId = 7;
    record.specId = spec;
    record.specFile = "spec/" + std::to_string(spec) + ".rb";
    record.agentPid = 4194304;  // above the kernel's pid limit: never a running process
    record.agentStartTicks = 1;
    record.startedWallMs = 1700000000000LL;
    return record;
}

// A multiset, so that a spec posted twice appears twice and the comparison with the expected specs
// fails.
static std::multiset<std::string> SpecsPosted(const FakeBuildServer& at) {
    std::multiset<std::string> specs;
    for (const auto& r : at.Requests(FakeBuildServer::Report))
        for (const auto& part : r["parts"])
            if (part["name"] == "spec_id") specs.insert(part["content"].get<std::string>());
    return specs;
}

TEST(JournalRecovery, RecordsLeftByADeadAgentAreSpokenForOnce) {
    // The sender is held back, so whatever recovery hands it stays unsent until Start below. The
    // script is never run, as this test makes no job.
    JobWorld w("unused.py", "true\n", false);
    // Has the same build id 7 as the first server, so nothing but the URL in the record can steer
    // spec 103 here.
    FakeBuildServer other(json{{"build", {{"build_id", 7}, {"mode", "functional_testing"}, {"app_name", "shop"},
                                      {"test_syntax_framework", "RSpec"}, {"agent_work_dir", w.work / "checkout"},
                                      {"ui_tests_dir", "spec"}, {"agents_count", 1}}}});
    other.Start();
    std::string error;
    // 101: no result read → one load error. 102: its result waits in the outbox → nothing more.
    // 103: handed out by another server → posted there.
    ASSERT_FALSE(w.journal->Write(DeadRecord(w.server->Url(), 101), error).empty());
    ASSERT_FALSE(w.journal->Write(DeadRecord(w.server->Url(), 102), error).empty());
    ASSERT_FALSE(w.journal->Write(DeadRecord(other.Url(), 103), error).empty());
    Outbox box(w.work / "outbox");
    // Stored for the same build and spec as the record of 102, which is how recovery can tell that
    // its result is already on the way.
    ASSERT_FALSE(box.Store(MakeResultForm(w.Settings(), 7, 102, "spec/102.rb", "<testsuite/>", ""), &error).empty());
    // A damaged record is set aside; a record of a live agent (this test's parent) is left alone.
    WriteFile(w.work / "running/7-104-1.json", "{\"format\": \"tandrel-running-test-1\", \"build_id\": ");
    JobRecord live = DeadRecord(w.server->Url(), 105);
    // The parent process is sure to exist during the test, unlike the pid that DeadRecord sets.
    live.agentPid = getppid();
    live.agentStartTicks = 0;
    ASSERT_FALSE(w.journal->Write(live, error).empty());

    std::vector<std::pair<std::string, std::string>> lines;
    std::vector<ResultRow> rows;
    JournalRecovery recovery(*w.journal, *w.sender,
                             {[&](const std::string& level, const std::string& text) { lines.emplace_back(level, text); },
                              [&](const ResultRow& row) { rows.push_back(row); }});
    // The two are 101 and 103. 102 has its result waiting, 104 cannot be read and 105 belongs to a
    // running process, so none of these count.
    EXPECT_EQ(recovery.SpeakForDeadAgents(w.Settings()), 2);
    // Started only after recovery has looked at the outbox. Any earlier, the result of 102 could
    // be sent and gone from there, and recovery would no longer see it waiting.
    w.sender->Start();
    ASSERT_TRUE(w.server->WaitForRequestCount(FakeBuildServer::Report, 2, 10000));
    ASSERT_TRUE(other.WaitForRequestCount(FakeBuildServer::Report, 1, 10000));
    // Time for a surplus post to arrive before the specs are compared.
    testsupport::RunLoopFor(300);

    EXPECT_EQ(SpecsPosted(*w.server), (std::multiset<std::string>{"101", "102"})) << "102 once, from the outbox";
    EXPECT_EQ(SpecsPosted(other), (std::multiset<std::string>{"103"}));
    // Gathered over the requests, since the order in which 101 and 102 arrive is not fixed and the
    // result stored for 102 does not carry this text.
    bool saysWhy = false;
    for (const auto& r : w.server->Requests(FakeBuildServer::Report))
        saysWhy |= r.dump().find("the agent stopped while this test was running (started ") != std::string::npos;
    EXPECT_TRUE(saysWhy);
    // One row each for 101 and 103; a result that was already waiting adds none.
    EXPECT_EQ(rows.size(), 2u);
    for (const ResultRow& row : rows) EXPECT_EQ(row.outcome, TestOutcome::LoadError);

    struct stat info;
    EXPECT_EQ(stat((w.work / "running/damaged/7-104-1.json").c_str(), &info), 0) << "damaged record moved aside";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) {
        return l.first == "WARN" && l.second.find("7-104-1.json cannot be read") != std::string::npos;
    }));
    EXPECT_EQ(JsonFilesIn(w.work / "running").size(), 1u) << "only the live agent's record stays";
    other.Stop();
}

// The wall clock stepped back an hour or ahead 25 hours at each moment of a test (an NTP
// correction after a VM resume, a user setting the time). Files written after the step carry
// its times; the sender reads the stepped clock. Every result goes to a server that answers the
// first three posts with 503, so each one waits in the outbox and is judged for expiry. However
// the clock moves: the verdict stays PASS, the result reaches the server, only the test's own
// screenshot goes with it, and nothing waits longer than it should.
TEST(TestJob, WallClockStepsAtAnyMomentChangeNoVerdictAndLoseNoResult) {
    enum class Moment { BeforeStart, DuringTheTest, AfterItsEndBeforeReading, BeforeThePost };
    const std::pair<Moment, const char*> moments[] = {
        {Moment::BeforeStart, "before the start"},
        {Moment::DuringTheTest, "during the test"},
        {Moment::AfterItsEndBeforeReading, "after its end, before reading"},
        {Moment::BeforeThePost, "before the post from the outbox"},
    };
    // Each step is aimed at one mistake. An hour back makes fresh files look older than the test's
    // start; 25 hours ahead makes a result that has waited under a second look past the 24-hour
    // expiry.
    const std::pair<int64_t, const char*> steps[] = {{-3600, "back 1 h"}, {25 * 3600, "ahead 25 h"}};
    for (const auto& [moment, momentName] : moments) {
        for (const auto& [stepSeconds, stepName] : steps) {
            SCOPED_TRACE(std::string(momentName) + ", " + stepName);
            // Declared before the world, so it outlives the sender that reads it through the clock
            // function. Atomic because that reading may happen on another thread than the test's.
            std::atomic<int64_t> offsetMs{0};
            // For the two later moments the files are already written when the clock steps, so
            // they keep their real times.
            const bool filesCarryTheStep = moment == Moment::BeforeStart || moment == Moment::DuringTheTest;
            // The test writes its result and a screenshot; with the clock stepped before, the
            // file system stamps them with the stepped time.
            std::string script = "sleep 0.4\nprintf NEWPNG > \"$(dirname \"$OUT\")/screenshots/new.png\"\n"
                                 "printf '%s' '" + PassingSuite() + "' > \"$OUT\"\n";
            // The machine's own clock is never changed, so the files are given the stepped time by
            // touch. For the step back, the shell works out now + -3600.
            if (filesCarryTheStep)
                script += "touch -d \"@$(( $(date +%s) + " + std::to_string(stepSeconds) +
                          " ))\" \"$OUT\" \"$(dirname \"$OUT\")/screenshots/new.png\"\n";
            JobWorld w("clock.py", script, true,
                       [&offsetMs] {
                           // Only the wall time is shifted; the other readings stay true, as they
                           // would when a real clock is set.
                           ResultClocks now = ReadResultClocks();
                           now.wallMs += offsetMs.load();
                           return now;
                       },
                       800);
            // Posts 1 to 3 are refused and the fourth is accepted, so the result has to pass
            // through the outbox to arrive.
            w.server->SetScript(FakeBuildServer::Report,
                                json::array({{{"count", json::array({1, 3})}, {"status", 503}}}));
            // A screenshot from before the test is never the test's, whatever its time says.
            mkdir((w.work / "results/screenshots").c_str(), 0777);
            // With the clock an hour back, new.png carries an earlier time than this file, yet
            // new.png must be sent and this one not. Comparing file times alone would choose
            // wrongly.
            WriteFile(w.work / "results/screenshots/old.png", "OLDPNG");
            // Seconds to milliseconds: -3600 becomes -3600000, and 25 hours become 90000000.
            const int64_t step = stepSeconds * 1000;
            if (moment == Moment::AfterItsEndBeforeReading)
                w.reporter->SetBeforeReading([&](const TestEndInfo&, const AgentSettings&) -> std::string {
                    offsetMs = step;
                    return {};
                });
            w.MakeJob("clock.py", 30);
            if (moment == Moment::BeforeStart) offsetMs = step;
            // A steady clock, so the measured time is not touched by wall-clock changes.
            const auto began = std::chrono::steady_clock::now();
            w.job->Start();
            if (moment == Moment::DuringTheTest) {
                ASSERT_TRUE(RunLoopUntil([&] { return w.job->ProcessRunning(); }, 5000));
                offsetMs = step;
            }
            // After the third refusal the result has only the outbox left to go from, so the step
            // falls within its wait there.
            if (moment == Moment::BeforeThePost) {
                ASSERT_TRUE(RunLoopUntil([&] { return w.Posts() >= 3; }, 15000));
                offsetMs = step;
            }
            // Both are needed: the job's outcome and the fourth post come by separate ways, and
            // either may be last.
            ASSERT_TRUE(RunLoopUntil([&] { return !w.recorder.finished.empty() && w.Posts() >= 4; }, 20000))
                << "finished " << w.recorder.finished.size() << ", posts " << w.Posts();
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            EXPECT_LT(seconds, 10.0) << "a 0.4 s test and a resend after about 0.8 s";
            // Lets a fifth post show itself, and lets delivery log lines still queued on the event
            // loop reach the recorder before they are searched.
            testsupport::RunLoopFor(300);

            ASSERT_EQ(w.recorder.finished.size(), 1u);
            EXPECT_EQ(w.recorder.finished[0].outcome, TestOutcome::Pass);
            ASSERT_EQ(w.recorder.rows.size(), 1u);
            EXPECT_EQ(w.recorder.rows[0].outcome, TestOutcome::Pass);
            ASSERT_EQ(w.Posts(), 4u) << "three refused, then one from the outbox";
            const json last = w.server->Requests(FakeBuildServer::Report)[3];
            // Both stay empty if the form lacks the part, so a missing result or screenshot
            // archive fails the checks below.
            std::string xml, zipName;
            for (const auto& part : last["parts"]) {
                if (part["name"] == "result_xml") xml = part.value("content", "");
                if (part["name"] == "screenshot_zip") zipName = part["filename"];
            }
            EXPECT_NE(xml.find("tests=\"2\" failures=\"0\""), std::string::npos) << xml;
            EXPECT_EQ(zipName, "screenshots.zip");
            EXPECT_EQ(Outbox(w.work / "outbox").Count(), 0);
            struct stat info;
            // An empty outbox alone would also fit a result that was given up as too old, so the
            // folder for expired results must not exist either.
            EXPECT_NE(stat((w.work / "outbox/expired").c_str(), &info), 0) << "nothing expired";
            // Looks for the text anywhere in a log line, whichever collaborator wrote it, because
            // the listeners share one list.
            auto logged = [&](const std::string& text) {
                return std::any_of(w.recorder.logs.begin(), w.recorder.logs.end(),
                                   [&](const std::string& l) { return l.find(text) != std::string::npos; });
            };
            EXPECT_TRUE(logged("2 tests pass OK"));
            // The checks for absent messages depend on their exact wording, so these texts have to
            // follow any change to the messages themselves.
            EXPECT_FALSE(logged("was written before the test started"));
            EXPECT_TRUE(logged("old.png is older than the test; not sent"));
            EXPECT_FALSE(logged("new.png is older than the test"));
            EXPECT_FALSE(logged("waited more than 24 hours"));
        }
    }
}
