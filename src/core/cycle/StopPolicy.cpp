/*
 * Turns a stop request and a reading of the cycle into flags without changing anything, so the
 * caller applies them and counts the signals. With no test in progress, every request settles at
 * once.
 */
#include "core/cycle/StopPolicy.h"

StopDecision DecideStop(StopRequest request, const StopSituation& s) {
    StopDecision d;
    d.quitWhenSettled = s.quitRequested;
    switch (request) {
        case StopRequest::Stop:
            d.endTestNow = s.testInProgress;
            // A plain Stop ends the test without a pending settlement; an earlier stop or quit
            // still has to settle after the result.
            d.waitForTest = s.testInProgress && (s.alreadyStopping || s.quitRequested);
            d.settleNow = !s.testInProgress;
            break;
        case StopRequest::StopAfterTest:
            d.announce = !s.alreadyStopping;
            d.waitForTest = s.testInProgress;
            d.settleNow = !s.testInProgress;
            break;
        case StopRequest::Signal:
            d.quitWhenSettled = true;
            if (s.signalsSoFar == 0) {
                d.announce = !s.alreadyStopping;
                d.waitForTest = s.testInProgress;
                d.settleNow = !s.testInProgress;
            } else if (s.signalsSoFar == 1 && s.testInProgress && s.testProcessRunning) {
                d.endTestNow = true;
                d.waitForTest = true;
            } else {
                d.settleNow = true;
            }
            break;
    }
    return d;
}
