// The "run one test" page: a local run of one test file with its Run button and its output,
// beside the build's test and never in its slot. Event loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/config/AgentConfig.h"
#include "core/run/process/ChildProcessClient.h"
#include "core/run/ExecutionEnv.h"

class AgentView;
class LocalRunner;

class LocalRun {
  public:
    struct Needs {
        AgentView& view;
        RunListener& listener;
        // The environment of a test of this application (its working folder not chosen yet).
        std::function<ExecutionEnv(const std::string& appName, const AgentSettings& settings)> environment;
        // Runs a step, an exception going to the cycle's handler.
        std::function<void(const std::function<void()>&)> guarded;
        // A run has ended: whoever waits for the running tests may go on.
        std::function<void()> ended;
    };

    explicit LocalRun(Needs needs);
    ~LocalRun();

    void Verify(const std::string& appName, const std::string& testFile, const AgentSettings& settings);
    void Stop(int killGraceSeconds);
    void EndNow(int killGraceSeconds);
    bool Running() const;

  private:
    Needs m_needs;
    std::unique_ptr<LocalRunner> m_runner;
};
