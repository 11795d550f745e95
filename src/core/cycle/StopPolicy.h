// What a request to stop means for the cycle, as a pure decision: the Stop button, "Stop after
// this test", and stop signals (SIGTERM, SIGINT, SIGHUP). The first signal lets the running test
// finish; the second ends its process and waits for its result; a second signal while only the
// result is being handled (a post to a silent server), or any later one, quits at once: a
// transfer in flight is ended and its result stays in the outbox.
#pragma once

enum class StopRequest {
    Stop,           // the Stop button: no further test; a running one is ended now
    StopAfterTest,  // "Stop after this test": the running test may finish, then stopped
    Signal,         // a stop signal: the first stops after the test and quits, the next ends it
};

struct StopDecision {
    bool endTestNow = false;    // end the running build test's group (its result is still reported)
    bool waitForTest = false;   // the running test finishes first; the stop settles after its result
    bool settleNow = false;     // nothing to wait for: settle the stop now
    bool quitWhenSettled = false;
    bool announce = false;      // say "Stopping after the current test" (once per stop)
};

struct StopSituation {
    bool testInProgress = false;    // a build test runs or has its result handled
    bool alreadyStopping = false;   // a "stop after this test" is pending
    bool quitRequested = false;     // an earlier request asked to quit
    int signalsSoFar = 0;           // stop signals before this one
    bool testProcessRunning = false;  // the test's process still runs (not only its result handling)
};

StopDecision DecideStop(StopRequest request, const StopSituation& situation);
