// Closing a build test: judge its JUnit result, pack screenshots, post with retries, clean up.
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "core/cycle/AgentStatus.h"
#include "core/config/AppPaths.h"
#include "core/cycle/BuildCycle.h"
#include "core/log/Console.h"
#include "core/log/LogText.h"
#include "core/results/JUnitResult.h"
#include "core/results/ResultArtifacts.h"
#include "core/results/SafeFiles.h"
#include "core/server/TandrelIntegration.h"

namespace {
constexpr size_t kStripCdataAbove = 6400;
// A JUnit file larger than this is no result the server wants; reading it would cost the agent
// its memory.
constexpr int64_t kMaxResultFileBytes = 200LL * 1024 * 1024;
}

void BuildCycle::OnCompleteTestExecution(const std::string& output) {
    TestRun test = CurrentTest();
    if (test.build_id <= 0) return;
    wxMilliSleep(m_options.completionWaitMs);

    AgentSettings settings = Settings();
    const std::string& resultsDir = settings.test_results_dir;
    m_resultsGuard.EndTest(resultsDir);
    const std::string userFilesWarning = m_resultsGuard.TakeWarning(test.build_id);
    if (!userFilesWarning.empty()) Warn(userFilesWarning);

    // Not followed if a link, not waited on if a FIFO, not read whole if huge.
    const SafeRead read = ReadRegularFile(test.result_file, kMaxResultFileBytes);
    if (read.status != SafeRead::Status::Missing) {
        JUnitReading reading;
        if (read.status == SafeRead::Status::Ok) {
            // An unreadable count throws: the exception path resets the agent, as for any handler.
            reading = ReadJUnitDocument(read.content, test.result_file, output);
        } else {
            const std::string problem = "Result file " + test.result_file + " " + read.Problem(kMaxResultFileBytes);
            Warn(CutForLog(problem) + ": not read");
            reading.document = LoadErrorDocument(output.empty() ? problem : problem + "\n" + output);
            reading.loadError = true;
        }
        if (reading.parsed) {
            const TestRunResult& r = *reading.result;
            m_view.AddStatsRow(r.timestamp, test.spec_file, r.tests, r.failed, r.passed, r.time);
            if (r.passed)
                m_view.AppendLog("PASS", std::to_string(r.tests) + " tests pass OK");
            else
                m_view.AppendLog("FAIL", std::to_string(r.failed) + " out of " + std::to_string(r.tests) +
                                             " tests failed");
        } else if (!reading.loadError) {
            m_view.AppendLog("WARN", "Failed to load result xml file " + test.result_file);
        }

        std::string screenshots = resultsDir + "/screenshots";
        std::string zipPath = resultsDir + "/screenshots.zip";
        for (const std::string& unsafe : UnsafeScreenshots(screenshots))
            Warn("Screenshot " + CutForLog(unsafe) + " is a symbolic link or not a regular file: not zipped");
        std::vector<std::string> images = ListScreenshots(screenshots);
        if (!images.empty()) {
            for (const auto& image : images) PrintOut("[DEBUG} image file: " + CutForLog(image) + "\n");
            ZipScreenshots(screenshots, zipPath);
        }
        if (KindOf(zipPath) == EntryKind::Symlink)
            Warn("Screenshots archive " + CutForLog(zipPath) + " is a symbolic link: not posted");
        if (SendTestResultToServer(reading.document, zipPath) == PostOutcome::Failed)
            m_view.AppendLog("WARN", "Failed to post results to the server after retries, for test script: " +
                                         CutForLog(test.spec_file));
        else
            m_view.AppendLog("INFO", "Results sent OK");
        const bool archived = ArchiveBuildArtifacts(resultsDir, screenshots, settings.archive, CurrentBuild().build_id,
                                                    m_resultsGuard.UserFiles(),
                                                    [this](const std::string& text) { Warn(text); });
        m_resultsGuard.Cleaned(resultsDir);
        if (!archived) m_view.AppendLog("WARN", "Failed to archive, ignore!");
    } else {
        m_view.AppendLog("WARN", "Test result xml file " + test.result_file +
                                     " not found. Please make sure the core libraries such as rspec_junit_formatter "
                                     "are installed on the agent");
        SendTestResultToServer("", "");
        m_view.AppendLog("INFO", "Empty Results sent OK");
    }
    FinishTest();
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
    PostStatusMessage(_("Ready").utf8_string());
}

BuildCycle::PostOutcome BuildCycle::SendTestResultToServer(const std::string& documentIn, const std::string& zipPath) {
    if (documentIn.empty()) {
        wxLogMessage("[WARN] JUnit result xml is empty, not results sent to the Tandrel server");
        return PostOutcome::Declined;
    }
    std::string document = documentIn.size() > kStripCdataAbove ? StripCdataSections(documentIn) : documentIn;
    TestRun test = CurrentTest();
    std::string response;
    for (int counter = 0; counter < 3;) {
        AgentSettings settings = Settings();
        try {
            if (KindOf(zipPath) == EntryKind::Regular) {
                wxLogMessage("[DEBUG] About to post result with screenshot ...");
                response = PostTestResult(settings, test.build_id, test.spec_id, test.spec_file, document, zipPath);
            } else {
                wxLogMessage("[DEBUG] About to post result ...");
                response = PostTestResult(settings, test.build_id, test.spec_id, test.spec_file, document, "");
            }
        } catch (const std::exception&) {
            m_view.AppendLog("WARN", "[" + std::to_string(counter) + "]  Post result to Tandrel server failed");
            wxLogMessage("{OnCompleteTestExecution} Post result to tandrel server failed");
        }
        // The answer is the server's text: cut and escaped before it goes into any log line.
        const std::string shown = CutForLog(response);
        PrintOut("[DEBUG] post server response: " + shown + "\n");
        ++counter;
        wxLogMessage("[DEBUG] Post '%s' test result response [%d]: %s", wxString::FromUTF8(CutForLog(test.spec_file)),
                     counter, wxString::FromUTF8(shown));
        if (response == "OK") return PostOutcome::Accepted;
        m_view.AppendLog("WARN", "[" + std::to_string(counter) + "]  Post results failed with response: |" + shown + "|");
        wxMilliSleep(m_options.postRetryWaitMs);
    }
    return PostOutcome::Failed;
}
