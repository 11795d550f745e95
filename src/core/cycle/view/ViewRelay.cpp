/*
 * Passes what a test run and its report produce on to the view, the cycle log and the job feed.
 * Live output reaches the view through m_guarded, while the other calls go to the view or log
 * directly, so an exception from them travels on to the caller.
 */
#include "core/cycle/view/ViewRelay.h"

#include "core/cycle/view/AgentView.h"
#include "core/cycle/view/CycleLog.h"
#include "core/cycle/view/JobFeed.h"

ViewRelay::ViewRelay(AgentView& view, CycleLog& log,
                     std::function<void(const std::function<void()>&)> guarded,
                     std::function<bool()> buildTestRunning)
    : m_view(view),
      m_log(log),
      m_guarded(std::move(guarded)),
      m_buildTestRunning(std::move(buildTestRunning)) {}

void ViewRelay::OnRunOutput(const void* source, const OutputRange& lines) {
    m_guarded([&] { m_view.ShowLiveTestOutput(source, lines); });
    // Asked again for each batch of lines, so the feed gets them only while the build's test runs.
    if (m_buildTestRunning()) JobFeed::LiveOutput(lines);
}

void ViewRelay::OnRunOutputEnd(const void* source) {
    m_guarded([&] { m_view.EndLiveTestOutput(source); });
}

void ViewRelay::OnRunLog(const std::string& level, const std::string& text) { m_log.RunLine(level, text); }

void ViewRelay::OnRunFinalOutput(const OutputRange& text, const OutputRange& errors) {
    m_view.AppendTestOutputRanges(text, errors);
}

void ViewRelay::OnReportLog(const std::string& level, const std::string& text) {
    m_view.AppendLog(level, text);
}

void ViewRelay::OnResultRow(const ResultRow& row) { m_view.AddResultRow(row); }

bool ViewRelay::KeepsWholeOutput() const { return m_view.KeepsWholeOutput(); }
