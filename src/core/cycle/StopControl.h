// Carrying out a stop: the user's Stop, "stop after the current test" (with or without quitting)
// and the stop signals. CycleState decides, against where the cycle stands; this ends what the
// decision says to end, says so, and settles the stop once the running test was handled. Event
// loop thread only.
#pragma once

#include <functional>

#include "core/cycle/StopPolicy.h"

class AgentView;
class CycleLog;
class CycleState;
class PreBuildRunner;

class StopControl {
  public:
    struct Needs {
        CycleState& state;
        CycleLog& log;
        AgentView& view;
        PreBuildRunner& preBuild;
        std::function<bool()> testProcessRunning;
        // Ends the running build test, or the one handed out and about to start.
        std::function<void()> endTest;
        // The status text again, queued behind what the test's completion posted.
        std::function<void()> postStatus;
        // Asks the view to quit, later on the loop: quitting destroys the cycle.
        std::function<void()> quitLater;
        // The running test was handled: whoever waits for the tests to end may go on.
        std::function<void()> testsEnded;
    };

    explicit StopControl(Needs needs) : m_needs(std::move(needs)) {}

    void Apply(StopRequest request, bool quitWhenDone);
    // After a build test was completed, or at once when none runs.
    void AfterTest();

  private:
    Needs m_needs;
};
