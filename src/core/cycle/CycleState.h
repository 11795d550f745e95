// The build cycle's state: started, the current build, the running test and the agent state,
// behind one lock. Each operation takes the lock once, checks that the transition it makes is
// allowed from where the cycle stands, and either makes it whole or changes nothing. The worker
// threads and the GUI thread change the state only through these operations.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/cycle/StopPolicy.h"
#include "core/run/TestExecutor.h"
#include "core/server/BuildAssignment.h"

enum class AgentState { Idle, Prepare, Ready, Executing };

// "idle", "prepare", "ready", "executing": the texts the status messages and logs use.
const std::string& StateText(AgentState state);

// One consistent reading of the whole state.
struct CycleSnapshot {
    bool started = false;
    AgentState state = AgentState::Idle;
    BuildAssignment build;   // build_id <= 0: none
    TestRun test;            // build_id <= 0: none
    bool slotTaken = false;  // a next-test request or a build test holds the cycle
    int64_t waitingBuildId = 0;  // a newer build that begins once the running work is over

    // A build test is being asked for, runs, or has its result handled: nothing else may start one.
    bool TestInProgress() const { return slotTaken; }
};

class CycleState {
public:
    CycleSnapshot Snapshot() const;
    AgentState State() const;
    bool Started() const;

    // ---- starting and stopping ----
    // Started by the user or at launch. Started again while a stop waits for the running test,
    // the stop is called off (a quit that waits is not).
    void Start();
    // A stop request, decided against where the cycle stands (the StopPolicy) and applied in the
    // same step: not started any more, the stop that waits for the test, the quit, the signal
    // count. The caller carries out the decision's actions (ending the test, settling).
    StopDecision RequestStop(StopRequest request, bool testProcessRunning, bool quitWhenDone = false);
    // A stop waits for the running test to be handled.
    bool StoppingAfterTest() const;
    // The running test was handled (or there was none to wait for): the stop that waited settles.
    struct Settled {
        bool stopSettled = false;  // a stop was waiting and is settled now
        bool quit = false;         // ... and the agent should quit
    };
    Settled SettleStop();

    enum class Offer {
        Begun,     // the build is the current one now, in Prepare: run its pre-build commands
        Deferred,  // a test or another build's preparation holds the cycle: it begins afterwards
        Ignored,   // not newer than the current or the waiting build
    };
    // The idle check found a build for this agent.
    Offer OfferBuild(const BuildAssignment& build);

    // The pre-build commands of the build are done: Prepare → Ready. A build that arrived
    // meanwhile becomes the current one (still Prepare) and is returned: prepare it next.
    // Nothing changes when buildId is no longer the build being prepared.
    std::optional<BuildAssignment> BuildPrepared(int64_t buildId);

    // The build thread may ask for a test: started, Ready, a build, the slot free. Takes the slot
    // and returns the build to ask for; nothing otherwise.
    std::optional<BuildAssignment> TakeTestSlot();
    // The server handed out a test of the build whose slot was taken: Ready → Executing.
    bool BeginTest(const TestRun& test);
    // No test came of the request: the slot is free again. A build that waited begins and is
    // returned.
    std::optional<BuildAssignment> ReleaseTestSlot();
    // The server says the build has no test left. Only the build of the taken slot, with no test
    // running, is completed: → Idle without a build. A build that waited begins instead and is
    // returned in `begun`. False when nothing changed.
    bool CompleteBuild(int64_t buildId, std::optional<BuildAssignment>& begun);
    // The running test's result was handled: Executing → Ready, the slot is free. A build that
    // waited begins (Prepare) and is returned.
    std::optional<BuildAssignment> FinishTest();

    // After an unexpected error: no test, the slot free; Ready when there is a build, else Idle.
    // A build that waited begins and is returned.
    std::optional<BuildAssignment> Reset();

private:
    // Lock held: the waiting build, if any, becomes the current one in Prepare.
    std::optional<BuildAssignment> BeginWaitingBuild();

    mutable std::mutex m_mutex;
    bool m_started = false;
    bool m_stopAfterTest = false;
    bool m_quitWhenStopped = false;
    int m_stopSignals = 0;
    AgentState m_state = AgentState::Idle;
    BuildAssignment m_build;
    TestRun m_test;
    bool m_slotTaken = false;
    std::optional<BuildAssignment> m_waiting;
};
