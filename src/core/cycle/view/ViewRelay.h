// What the runners and the result reporter have to say, passed to the view: live and final
// output, Log page lines and each test's result row. Event loop thread only.
#pragma once

#include <functional>
#include <string>

#include "core/results/ResultReporter.h"
#include "core/run/process/ChildProcessClient.h"

class AgentView;
class CycleLog;

class ViewRelay : public RunListener, public ReportListener {
  public:
    // `guarded` runs a step with an exception going to the cycle's handler; `buildTestRunning`
    // tells live output of the build's test (which the status feed follows) from a local run's.
    ViewRelay(AgentView& view, CycleLog& log, std::function<void(const std::function<void()>&)> guarded,
              std::function<bool()> buildTestRunning);

    void OnRunOutput(const void* source, const OutputRange& lines) override;
    void OnRunOutputEnd(const void* source) override;
    void OnRunLog(const std::string& level, const std::string& text) override;
    void OnRunFinalOutput(const OutputRange& text, const OutputRange& errors) override;
    // A view that shows no output (the service's console) lets a test's child keep only its tail.
    bool KeepsWholeOutput() const override;
    void OnReportLog(const std::string& level, const std::string& text) override;
    void OnResultRow(const ResultRow& row) override;

  private:
    AgentView& m_view;
    CycleLog& m_log;
    std::function<void(const std::function<void()>&)> m_guarded;
    std::function<bool()> m_buildTestRunning;
};
