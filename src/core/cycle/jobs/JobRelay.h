// What the running build test's job tells, passed on: the Log page, the dashboard's current test
// and output, and the status feed. Event loop thread only.
#pragma once

#include <functional>
#include <string>

#include "core/job/TestJob.h"

class AgentView;
class CycleLog;

class JobRelay : public JobEvents {
  public:
    struct Needs {
        AgentView& view;
        CycleLog& log;
        std::function<bool()> started;
        // The test's process is gone.
        std::function<void()> processEnded;
        // An exception escaped a step of the job.
        std::function<void(const std::string& what)> error;
    };

    explicit JobRelay(Needs needs) : m_needs(std::move(needs)) {}

    void OnJobLog(const std::string& level, const std::string& text) override;
    void OnJobTestStarting(const TestRun& test, int timeoutSeconds) override;
    void OnJobOutput(const OutputRange& output, const OutputRange& errors) override;
    void OnJobFinished(const JobResult& result) override;
    void OnJobError(const std::string& what) override;

  private:
    Needs m_needs;
};
