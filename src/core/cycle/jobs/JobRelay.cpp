/*
 * Passes a test job's events to the view and JobFeed, and its log lines to the cycle's log.
 */
#include "core/cycle/jobs/JobRelay.h"

#include "core/cycle/view/AgentView.h"
#include "core/cycle/view/CycleLog.h"
#include "core/cycle/view/JobFeed.h"
#include "core/log/LogText.h"

void JobRelay::OnJobLog(const std::string& level, const std::string& text) { m_needs.log.Both(level, text); }

void JobRelay::OnJobTestStarting(const TestRun& test, int timeoutSeconds) {
    // The test's own start line (SetTest) says it for a console.
    m_needs.view.AppendLogDetail("INFO", "Execute test: " + CutForLog(test.spec_file));
    m_needs.view.SetTest(test.spec_file);
    JobFeed::TestStarted(test, timeoutSeconds);
}

void JobRelay::OnJobOutput(const OutputRange& output, const OutputRange& errors) {
    m_needs.view.AppendTestOutputRanges(output, errors);
    JobFeed::FinalOutput(output, errors);
    // Reported last, when the final output has already gone to the view and the feed.
    m_needs.processEnded();
}

void JobRelay::OnJobFinished(const JobResult& result) {
    JobFeed::Finished(result);
    // An aborted job still reaches the feed, but the view gets no closing line and keeps its test
    // name.
    if (result.aborted) return;
    if (m_needs.started())
        m_needs.view.AppendLogDetail("INFO", "Get ready for next test");
    else
        m_needs.view.AppendLog("INFO", "Test handled; the agent stays stopped");
    m_needs.view.SetTest("");
}

void JobRelay::OnJobError(const std::string& what) {
    // The error callback is optional, and calling an empty std::function would throw.
    if (m_needs.error) m_needs.error(what);
}
