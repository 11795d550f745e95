#include "core/cycle/StopControl.h"

#include <wx/intl.h>

#include "core/cycle/view/AgentView.h"
#include "core/cycle/view/CycleLog.h"
#include "core/cycle/CycleState.h"
#include "core/run/PreBuildRunner.h"

void StopControl::Apply(StopRequest request, bool quitWhenDone) {
    const CycleSnapshot snap = m_needs.state.Snapshot();
    const StopDecision decision =
        m_needs.state.RequestStop(request, m_needs.testProcessRunning(), quitWhenDone);
    if (decision.announce) m_needs.log.Both("INFO", "Stopping after the current test");
    if (decision.endTestNow) {
        m_needs.log.Both("WARN", request == StopRequest::Signal
                                     ? "Second stop signal: ending the running test now"
                                     : "Stopping the running test " + snap.test.spec_file);
        m_needs.endTest();
    }
    // A command the build waits for is ended as well; the build goes on from where it stands.
    if (decision.endTestNow || (request != StopRequest::StopAfterTest && m_needs.preBuild.Busy()))
        m_needs.preBuild.Cancel();
    if (decision.waitForTest) {
        m_needs.view.SetStatusText(_("Stopping after the current test").utf8_string());
        m_needs.view.CheckOnline();
    }
    if (decision.settleNow) {
        if (decision.quitWhenSettled && snap.state == AgentState::Executing) {
            // Quitting with a result still being handled: the transfer in flight is ended and
            // the result kept in the outbox for the next start.
            m_needs.log.Both("WARN", "Stop signal: quitting now; a result being sent stays in the outbox");
            m_needs.endTest();
        }
        AfterTest();
    }
}

void StopControl::AfterTest() {
    const CycleState::Settled settled = m_needs.state.SettleStop();
    if (settled.stopSettled) {
        m_needs.postStatus();
        if (settled.quit) m_needs.quitLater();
    }
    m_needs.testsEnded();
}
