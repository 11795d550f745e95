// A build the cycle took, made ready: its list of executed tests cleared, its pre-build commands
// run in its checkout, then Ready. A newer build that arrived meanwhile is prepared next; the
// event of a build that a newer one replaced is stale and does nothing. Event loop thread only.
#pragma once

#include <cstdint>
#include <functional>

#include "core/config/AgentConfig.h"

class AgentView;
class CycleState;
class PreBuildRunner;
class TestEnvironment;

class BuildPreparation {
  public:
    struct Needs {
        CycleState& state;
        AgentView& view;
        PreBuildRunner& preBuild;
        const TestEnvironment& environment;
        std::function<AgentSettings()> settings;
        // Runs a step, an exception going to the cycle's handler.
        std::function<void(const std::function<void()>&)> guarded;
    };

    explicit BuildPreparation(Needs needs) : m_needs(std::move(needs)) {}

    void Prepare(int64_t buildId);

  private:
    Needs m_needs;
};
