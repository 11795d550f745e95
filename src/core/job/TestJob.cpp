#include "core/job/TestJob.h"

#include <wx/filename.h>
#include <wx/log.h>

#include <cstdio>
#include <exception>

#include "core/config/AppPaths.h"
#include "core/delivery/ResultForm.h"
#include "core/log/Console.h"
#include "core/log/LogText.h"
#include "core/results/SafeFiles.h"
#include "core/run/Framework.h"
#include "core/run/PreBuildRunner.h"
#include "core/run/SpecPathGuard.h"
#include "core/run/clock/SteadyClock.h"
#include "core/run/TestRunner.h"

namespace {

// A child's last line without a line end is completed: the whole output is shown.
OutputRange CompleteLines(OutputBuffer& text) {
    if (!text.Empty() && text.At(text.Size() - 1) != '\n') text.Append(std::string_view("\n"));
    return text.All();
}

}  // namespace

JobSnapshot TestJob::HandOut(const AgentSettings& settings, const BuildAssignment& build, int64_t specId,
                             const std::string& specFile, const JobJournal& journal, std::string& warning) {
    JobSnapshot snapshot;
    snapshot.settings = settings;
    snapshot.build = build;
    TestRun& run = snapshot.test;
    run.build_id = build.build_id;
    run.script_path = build.ui_tests_dir + "/" + specFile;
    run.spec_id = specId;
    run.spec_file = specFile;
    const std::string& resultsDir = settings.test_results_dir;
    if (!DirectoryExists(resultsDir)) wxFileName::Mkdir(wxString::FromUTF8(resultsDir), 0777, wxPATH_MKDIR_FULL);
    run.result_file = resultsDir + "/SPEC.result.xml";
    run.command = BuildTestCommand(run.script_path, run);

    JobRecord& record = snapshot.record;
    record.serverUrl = settings.url;
    record.agentName = settings.name;
    record.browser = settings.browser;
    record.buildId = build.build_id;
    record.specId = specId;
    record.specFile = specFile;
    record.startedWallMs = WallClockMs();
    JobJournal::DescribeThisAgent(record);
    std::string error;
    snapshot.journalPath = journal.Write(record, error);
    if (snapshot.journalPath.empty())
        warning = "The test " + CutForLog(specFile) + " is not journalled (" + CutForLog(error) +
                  "): should the agent die while it runs, the server is not told";
    return snapshot;
}

TestJob::TestJob(JobSnapshot snapshot, SlotToken slot, Collaborators with, JobEvents& events)
    : m_snapshot(std::move(snapshot)),
      m_slot(std::move(slot)),
      m_with(with),
      m_events(events),
      m_alive(std::make_shared<bool>(true)) {
    m_runner = std::make_unique<TestRunner>(
        m_with.runListener, [this](long pgid, unsigned long long leaderStart) { OnGroupStarted(pgid, leaderStart); },
        [this](OutputBuffer& out, OutputBuffer& err) { Guarded([&] { OnEnded(out, err); }); });
}

TestJob::~TestJob() {
    *m_alive = false;
    // The runner abandons a process that still runs: its end no longer reaches this job.
    m_runner.reset();
}

bool TestJob::ProcessRunning() const { return m_runner->Running(); }

void TestJob::Guarded(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        const std::string what = e.what();
        Abort("the agent hit an unexpected error while handling the test");
        m_events.OnJobError(what);
    }
}

void TestJob::Start() {
    // The per-test commands run in the build's checkout with the test's environment.
    std::weak_ptr<bool> alive = m_alive;
    m_with.preBuild.RunBeforeTest(m_snapshot.settings, m_snapshot.build, m_snapshot.env, [this, alive] {
        if (alive.expired() || !*alive.lock()) return;
        Guarded([&] { Launch(); });
    });
}

void TestJob::Launch() {
    if (m_finished) return;
    const TestRun& test = m_snapshot.test;
    const BuildAssignment& build = m_snapshot.build;
    const AgentSettings& settings = m_snapshot.settings;
    m_events.OnJobTestStarting(test, settings.test_timeout);
    m_launchedMs = SteadyNowMs();
    m_runner->BeginTest(test.spec_file);
    if (m_runner->EndReason() != TestEnd::Normal) {
        // Stopped between the hand-out and now: the server still hears about the test.
        WithoutProcess(m_runner->EndReasonText());
        return;
    }
    if (test.command.size() <= 5) {
        WithoutProcess(test.command.empty() ? "test execution of this file extension not supported yet: |" +
                                                  LowerExtensionOf(test.script_path) + "|"
                                            : "test command too short: " + test.command);
        return;
    }
    const std::string refusal = RefuseSpec(test, build.agent_work_dir);
    if (!refusal.empty()) {
        WithoutProcess(refusal);
        return;
    }
    m_with.reporter.PrepareFolder(test, settings.test_results_dir);

    wxLogMessage("[INFO] run test for App '%s': %s", wxString::FromUTF8(build.app_name),
                 wxString::FromUTF8(CutForLog(test.command)));
    ExecutionEnv env = m_snapshot.env;
    const Framework* framework = FrameworkForTest(test.script_path, build.test_syntax_framework);
    env.cwd = framework ? WorkingFolderFor(*framework, test.script_path, build.agent_work_dir) : build.agent_work_dir;
    if (framework)
        for (const auto& [name, value] : framework->ExtraEnvironment(test.result_file)) env.vars[name] = value;
    std::string error;
    if (!m_runner->Start(test.command, env, settings.test_timeout, settings.kill_grace, error)) WithoutProcess(error);
}

void TestJob::OnGroupStarted(long pgid, unsigned long long leaderStart) {
    if (m_snapshot.journalPath.empty()) return;
    m_snapshot.record.testGroup = pgid;
    m_snapshot.record.groupLeaderStart = leaderStart;
    std::string error;
    if (!m_with.journal.Rewrite(m_snapshot.journalPath, m_snapshot.record, error))
        m_events.OnJobLog("WARN", "The record of the running test could not be updated: " + CutForLog(error));
}

// Without a process no end would follow and the build would stall: tell the user and the
// server, and move on to the next test.
void TestJob::WithoutProcess(const std::string& reason) {
    std::weak_ptr<bool> alive = m_alive;
    m_with.reporter.ReportWithoutProcess(
        m_snapshot.test, reason, m_snapshot.settings,
        [this, alive](const ReportOutcome& outcome) {
            if (alive.expired() || !*alive.lock()) return;
            Finish(outcome, false);
        },
        DropRecordWhenSafe(alive));
}

void TestJob::OnEnded(OutputBuffer& outputBuffer, OutputBuffer& errorBuffer) {
    const OutputRange output = CompleteLines(outputBuffer);
    const OutputRange errors = CompleteLines(errorBuffer);
    m_events.OnJobOutput(output, errors);
    if (m_finished) return;  // aborted while it ran: a load error spoke for it
    const TestRun& test = m_snapshot.test;
    const AgentSettings& settings = m_snapshot.settings;
    const Framework* framework = FrameworkForTest(test.script_path, m_snapshot.build.test_syntax_framework);
    if (framework && framework->afterRun == AfterRun::MoveFirstTestMadeXml &&
        KindOf(test.result_file) == EntryKind::Missing) {
        // Only a file the test made is moved: never the user's, never a link.
        const std::string from = m_with.reporter.FirstTestMadeXml(settings.test_results_dir);
        if (!from.empty()) {
            PrintOut("[DEBUG} cucumber xml file: " + CutForLog(from) + "\n");
            std::rename(from.c_str(), test.result_file.c_str());
        }
    }
    std::weak_ptr<bool> alive = m_alive;
    m_with.reporter.Report(
        test, m_runner->EndInfo(), settings, output, errors,
        [this, alive](const ReportOutcome& outcome) {
            if (alive.expired() || !*alive.lock()) return;
            Finish(outcome, false);
        },
        DropRecordWhenSafe(alive));
}

// Kept in the outbox, the result reaches the server without the record; with the record still
// there, a death after the server's OK would add a load error to the accepted result.
ResultReporter::SafeHandler TestJob::DropRecordWhenSafe(const std::weak_ptr<bool>& alive) {
    return [this, alive] {
        if (alive.expired() || !*alive.lock()) return;
        m_with.journal.Remove(m_snapshot.journalPath);
    };
}

void TestJob::End(TestEnd why) { m_runner->End(why, m_snapshot.settings.kill_grace); }

void TestJob::EndNow() { m_runner->EndNow(m_snapshot.settings.kill_grace); }

void TestJob::Abort(const std::string& reason) {
    if (m_finished) return;
    // Whatever the reporter still reads or packs for this test is dropped; a result already
    // handed to the sender goes on and is not doubled by a load error.
    m_with.reporter.Forget();
    ReportOutcome report;
    report.submitted = m_with.reporter.ReportLostTest(m_snapshot.test, reason, m_snapshot.settings);
    report.delivery = DeliveryOutcome::Kept;  // on its way: the sender decides without this job
    if (m_runner->Running()) m_runner->End(TestEnd::Stopped, m_snapshot.settings.kill_grace);
    Finish(report, true);
}

void TestJob::Finish(const ReportOutcome& report, bool aborted) {
    if (m_finished) return;
    m_finished = true;
    // The record stays while the result is neither at the server nor in the outbox: the next
    // start speaks for the test then.
    if (!(report.submitted && report.delivery == DeliveryOutcome::Lost)) m_with.journal.Remove(m_snapshot.journalPath);
    JobResult result;
    result.test = m_snapshot.test;
    result.outcome = report.outcome;
    result.submitted = report.submitted;
    result.delivery = report.delivery;
    result.durationMs = m_launchedMs > 0 ? SteadyNowMs() - m_launchedMs : -1;
    result.aborted = aborted;
    m_events.OnJobFinished(result);
    m_slot.Release();
}
