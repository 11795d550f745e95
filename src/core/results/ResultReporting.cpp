// Closing a build test: judge its JUnit result, pack screenshots, post with retries, clean up.
#include <sys/stat.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "core/cycle/AgentStatus.h"
#include "core/config/AppPaths.h"
#include "core/cycle/BuildCycle.h"
#include "core/delivery/ResultForm.h"
#include "core/log/Console.h"
#include "core/log/LogText.h"
#include "core/results/JUnitResult.h"
#include "core/results/ResultArtifacts.h"
#include "core/results/SafeFiles.h"
#include "core/server/TandrelIntegration.h"

#include <nlohmann/json.hpp>

namespace {
constexpr size_t kStripCdataAbove = 6400;
// A JUnit file larger than this is no result the server wants; reading it would cost the agent
// its memory.
constexpr int64_t kMaxResultFileBytes = 200LL * 1024 * 1024;

// Whether the file was last written at or after the moment (a file of an earlier test, or of
// an orphaned one of a killed agent, is not the running test's).
bool WrittenSince(const std::string& path, const timespec& since) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return false;
    const timespec& m = info.st_mtim;
    return m.tv_sec > since.tv_sec || (m.tv_sec == since.tv_sec && m.tv_nsec >= since.tv_nsec);
}
}  // namespace

void BuildCycle::OnCompleteTestExecution(const std::function<std::string()>& output) {
    TestRun test = CurrentTest();
    if (test.build_id <= 0) return;
    wxMilliSleep(m_options.completionWaitMs);

    AgentSettings settings = Settings();
    const std::string& resultsDir = settings.test_results_dir;
    m_resultsGuard.EndTest(resultsDir);
    const std::string userFilesWarning = m_resultsGuard.TakeWarning(test.build_id);
    if (!userFilesWarning.empty()) Warn(userFilesWarning);

    const bool ended = m_testEnd != TestEnd::Normal;
    // Translated: the dashboard row of a test that was ended says why instead of "OK".
    const std::string rowReason =
        m_testEnd == TestEnd::TimeLimit ? _("Time limit").utf8_string() : _("Stopped").utf8_string();
    // Not followed if a link, not waited on if a FIFO, not read whole if huge.
    SafeRead read = ReadRegularFile(test.result_file, kMaxResultFileBytes);
    if (read.status == SafeRead::Status::Ok && !WrittenSince(test.result_file, m_testStart)) {
        Warn("Test result xml file " + CutForLog(test.result_file) +
             " was written before the test started; it is not this test's result");
        read = SafeRead();
    }
    if (read.status != SafeRead::Status::Missing) {
        JUnitReading reading;
        if (read.status == SafeRead::Status::Ok) {
            // An unreadable count throws: the exception path resets the agent, as for any handler.
            reading = ReadJUnitDocument(read.content, test.result_file, output);
        } else {
            const std::string problem = "Result file " + test.result_file + " " + read.Problem(kMaxResultFileBytes);
            Warn(CutForLog(problem) + ": not read");
            const std::string text = output();
            reading.document = LoadErrorDocument(text.empty() ? problem : problem + "\n" + text);
            reading.loadError = true;
        }
        if (reading.parsed) {
            const TestRunResult& r = *reading.result;
            if (ended) {
                m_view.AddEndedStatsRow(r.timestamp, test.spec_file, r.tests, r.failed, r.time, rowReason);
                m_view.AppendLog("WARN", "Result of " + CutForLog(test.spec_file) +
                                             " posted as it was left: " + TestEndReason());
            } else {
                m_view.AddStatsRow(r.timestamp, test.spec_file, r.tests, r.failed, r.passed, r.time);
                if (r.passed)
                    m_view.AppendLog("PASS", std::to_string(r.tests) + " tests pass OK");
                else
                    m_view.AppendLog("FAIL", std::to_string(r.failed) + " out of " + std::to_string(r.tests) +
                                                 " tests failed");
            }
        } else if (!reading.loadError) {
            m_view.AppendLog("WARN", "Failed to load result xml file " + CutForLog(test.result_file));
        }

        std::string screenshots = resultsDir + "/screenshots";
        std::string zipPath = resultsDir + "/screenshots.zip";
        for (const std::string& unsafe : UnsafeScreenshots(screenshots))
            Warn("Screenshot " + CutForLog(unsafe) + " is a symbolic link or not a regular file: not zipped");
        std::vector<std::string> images;
        for (const auto& image : ListScreenshots(screenshots)) {
            if (WrittenSince(image, m_testStart))
                images.push_back(image);
            else
                Warn("Screenshot " + CutForLog(image) + " is older than the test; not sent");
        }
        if (!images.empty()) {
            for (const auto& image : images) PrintOut("[DEBUG} image file: " + CutForLog(image) + "\n");
            ZipScreenshotFiles(images, zipPath);
        }
        if (KindOf(zipPath) == EntryKind::Symlink)
            Warn("Screenshots archive " + CutForLog(zipPath) + " is a symbolic link: not posted");
        // Clean-up and "ready" follow once the sender has an outcome (OnResultOutcome).
        SendTestResultToServer(reading.document, KindOf(zipPath) == EntryKind::Regular ? zipPath : "",
                               AfterPost::Archive);
    } else if (ended) {
        // The server must not wait for ever for a spec this agent gave up on.
        std::string reason = TestEndReason();
        Warn("No result from " + CutForLog(test.spec_file) + ": " + reason);
        wxDateTime now = wxDateTime::Now();
        m_view.AddEndedStatsRow(now.FormatISOCombined(' ').utf8_string(), test.spec_file, 0, 0, "", rowReason);
        SendTestResultToServer(LoadErrorDocument(reason), "", AfterPost::Finish);
    } else {
        m_view.AppendLog("WARN", "Test result xml file " + CutForLog(test.result_file) +
                                     " not found. Please make sure the core libraries such as rspec_junit_formatter "
                                     "are installed on the agent");
        SendTestResultToServer("", "", AfterPost::EmptyResult);
    }
}

void BuildCycle::Warn(const std::string& text) {
    wxLogMessage("[WARN] %s", wxString::FromUTF8(text));
    m_view.AppendLog("WARN", text);
}

void BuildCycle::FinishTest() {
    m_view.AppendLog("INFO", "Get ready for next test");
    m_view.SetTest("");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_test.build_id = -1;
        m_state = AgentStatus::Ready;
    }
    m_testEnd = TestEnd::Normal;
    PostStatusMessage(_("Ready").utf8_string());
    if (Settings().immediate_next_test) WakeBuildThread();
    if (m_newBuildDeferred) {
        m_newBuildDeferred = false;
        NewBuildReady();
    }
    AfterTestFinished();
}

void BuildCycle::SendTestResultToServer(const std::string& documentIn, const std::string& zipPath, AfterPost after) {
    TestRun test = CurrentTest();
    PendingResult pending{0, test.spec_file, after};
    if (documentIn.empty()) {
        wxLogMessage("[WARN] JUnit result xml is empty, not results sent to the Tandrel server");
        ContinueAfterPost(pending, false);
        return;
    }
    std::string document = documentIn.size() > kStripCdataAbove ? StripCdataSections(documentIn) : documentIn;
    // The zip's bytes go into the form now: the clean-up after the post removes the file.
    ResultForm form = MakeResultForm(Settings(), test.build_id, test.spec_id, test.spec_file, document, zipPath);
    pending.id = m_sender->Submit(std::move(form));
    m_pending = pending;
}

void BuildCycle::OnResultOutcome(uint64_t id, DeliveryOutcome outcome) {
    // A reset after an error may have moved on without this result; its lines are logged already.
    if (id == 0 || id != m_pending.id) return;
    PendingResult pending = m_pending;
    m_pending = PendingResult();
    ContinueAfterPost(pending, outcome != DeliveryOutcome::Accepted);
}

void BuildCycle::ContinueAfterPost(const PendingResult& pending, bool failed) {
    if (pending.after == AfterPost::EmptyResult)
        m_view.AppendLog("INFO", "Empty Results sent OK");
    else if (failed)
        m_view.AppendLog("WARN", "Failed to post results to the server after retries, for test script: " +
                                     CutForLog(pending.specFile));
    else
        m_view.AppendLog("INFO", "Results sent OK");
    if (pending.after == AfterPost::Archive) {
        AgentSettings settings = Settings();
        const std::string& resultsDir = settings.test_results_dir;
        const bool archived =
            ArchiveBuildArtifacts(resultsDir, resultsDir + "/screenshots", settings.archive, CurrentBuild().build_id,
                                  m_resultsGuard.UserFiles(), [this](const std::string& text) { Warn(text); });
        m_resultsGuard.Cleaned(resultsDir);
        if (!archived) m_view.AppendLog("WARN", "Failed to archive, ignore!");
    }
    FinishTest();
}

// ---- from the sender thread --------------------------------------------------------------

void BuildCycle::OnDeliveryLog(const std::string& level, const std::string& text) {
    CallAfter([this, level, text] { m_view.AppendLog(level, text); });
}

void BuildCycle::OnResultHandled(uint64_t id, DeliveryOutcome outcome) {
    CallAfter([this, id, outcome] { Guarded([&] { OnResultOutcome(id, outcome); }); });
}

void BuildCycle::OnOutboxCount(int count) {
    CallAfter([this, count] { m_view.SetOutboxCount(count); });
}
