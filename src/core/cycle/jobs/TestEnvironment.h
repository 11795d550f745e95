// The environment a build test, a build's commands or a local run get, made fresh each time from
// the agent's own environment: what an earlier test, a local run or another build had may hold
// another application's variables (and tokens). Event loop thread only.
#pragma once

#include <functional>
#include <string>

#include "core/config/AgentConfig.h"
#include "core/run/ExecutionEnv.h"
#include "core/server/BuildAssignment.h"

class TestEnvironment {
  public:
    // `testDisplay`: the display the agent gives its tests and commands (their DISPLAY), asked
    // each time; none, or empty: the agent's own environment decides.
    explicit TestEnvironment(std::function<std::string()> testDisplay)
        : m_testDisplay(std::move(testDisplay)) {}

    // Its working folder is not chosen yet.
    ExecutionEnv For(const std::string& appName, const BuildAssignment& build,
                     const AgentSettings& settings) const;

  private:
    std::function<std::string()> m_testDisplay;
};
