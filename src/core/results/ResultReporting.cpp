// Closing a build test: judge its JUnit result, pack screenshots, post with retries, clean up.
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "core/cycle/AgentStatus.h"
#include "core/config/AppPaths.h"
#include "core/cycle/BuildCycle.h"
#include "core/log/Console.h"
#include "core/results/JUnitResult.h"
#include "core/results/ResultArtifacts.h"
#include "core/server/TandrelIntegration.h"

namespace {
constexpr size_t kStripCdataAbove = 6400;
}

void BuildCycle::OnCompleteTestExecution(const std::function<std::string()>& output) {
    TestRun test = CurrentTest();
    if (test.build_id <= 0) return;
    wxMilliSleep(m_options.completionWaitMs);

    AgentSettings settings = Settings();
    const std::string& resultsDir = settings.test_results_dir;
    if (FileExists(test.result_file)) {
        // An unreadable count throws: the exception path resets the agent, as for any handler.
        JUnitReading reading = ReadJUnitResult(test.result_file, output);
        if (!reading.parsed) {
            m_view.AppendLog("WARN", "Failed to load result xml file " + test.result_file);
        } else {
            const TestRunResult& r = *reading.result;
            m_view.AddStatsRow(r.timestamp, test.spec_file, r.tests, r.failed, r.passed, r.time);
            if (r.passed)
                m_view.AppendLog("PASS", std::to_string(r.tests) + " tests pass OK");
            else
                m_view.AppendLog("FAIL", std::to_string(r.failed) + " out of " + std::to_string(r.tests) +
                                             " tests failed");
        }

        std::string screenshots = resultsDir + "/screenshots";
        std::string zipPath = resultsDir + "/screenshots.zip";
        std::vector<std::string> images = ListScreenshots(screenshots);
        if (!images.empty()) {
            for (const auto& image : images) PrintOut("[DEBUG} image file: " + image + "\n");
            ZipScreenshots(screenshots, zipPath);
        }
        if (SendTestResultToServer(reading.document, zipPath) == PostOutcome::Failed)
            m_view.AppendLog("WARN", "Failed to post results to the server after retries, for test script: " +
                                         test.spec_file);
        else
            m_view.AppendLog("INFO", "Results sent OK");
        if (!ArchiveBuildArtifacts(resultsDir, screenshots, settings.archive, CurrentBuild().build_id))
            m_view.AppendLog("WARN", "Failed to archive, ignore!");
    } else {
        m_view.AppendLog("WARN", "Test result xml file " + test.result_file +
                                     " not found. Please make sure the core libraries such as rspec_junit_formatter "
                                     "are installed on the agent");
        SendTestResultToServer("", "");
        m_view.AppendLog("INFO", "Empty Results sent OK");
    }
    FinishTest();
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
            if (FileExists(zipPath)) {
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
        PrintOut("[DEBUG] post server response: " + response + "\n");
        ++counter;
        wxLogMessage("[DEBUG] Post '%s' test result response [%d]: %s", wxString::FromUTF8(test.spec_file), counter,
                     wxString::FromUTF8(response));
        if (response == "OK") return PostOutcome::Accepted;
        m_view.AppendLog("WARN", "[" + std::to_string(counter) + "]  Post results failed with response: |" + response + "|");
        wxMilliSleep(m_options.postRetryWaitMs);
    }
    return PostOutcome::Failed;
}
