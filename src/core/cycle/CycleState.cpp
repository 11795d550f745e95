/*
 * Moves the agent between idle, prepare, ready and executing under one mutex. OfferBuild makes a
 * build current in Prepare, BuildPrepared makes it Ready, TakeTestSlot reserves the slot,
 * BeginTest enters Executing and FinishTest returns to Ready. A newer build that arrives while the
 * cycle is held is parked in m_waiting and begun by the operation that frees the cycle, so the
 * caller has to prepare the build it gets back. Starting and stopping work on flags of their own
 * and leave m_state alone.
 */
#include "core/cycle/CycleState.h"

// The enum value is the index, so the texts must stay in the order of AgentState. The array is
// static, which keeps the returned reference valid.
const std::string& StateText(AgentState state) {
    static const std::string texts[] = {"idle", "prepare", "ready", "executing"};
    return texts[static_cast<int>(state)];
}

CycleSnapshot CycleState::Snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    CycleSnapshot s;
    s.started = m_started;
    s.state = m_state;
    s.build = m_build;
    s.test = m_test;
    s.slotTaken = m_slotTaken;
    s.waitingBuildId = m_waiting ? m_waiting->build_id : 0;
    return s;
}

AgentState CycleState::State() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

bool CycleState::Started() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_started;
}

void CycleState::Start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_started = true;
    // With a quit pending the stop flag stays set, because SettleStop reports the quit only while
    // that flag is set.
    if (!m_quitWhenStopped) m_stopAfterTest = false;
}

StopDecision CycleState::RequestStop(StopRequest request, bool testProcessRunning, bool quitWhenDone) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set before the situation is filled in, so that DecideStop already sees this request's quit.
    if (quitWhenDone) m_quitWhenStopped = true;
    StopSituation situation;
    situation.testInProgress = m_state == AgentState::Executing;
    situation.alreadyStopping = m_stopAfterTest;
    situation.quitRequested = m_quitWhenStopped;
    situation.signalsSoFar = m_stopSignals;
    situation.testProcessRunning = testProcessRunning;
    const StopDecision decision = DecideStop(request, situation);
    // Counted after the decision: the first signal is decided with signalsSoFar 0, the second with
    // 1.
    if (request == StopRequest::Signal) ++m_stopSignals;
    m_started = false;  // no further next-test request, no polling
    if (decision.quitWhenSettled) m_quitWhenStopped = true;
    if (decision.waitForTest || decision.settleNow) m_stopAfterTest = true;
    return decision;
}

bool CycleState::StoppingAfterTest() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopAfterTest;
}

CycleState::Settled CycleState::SettleStop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Settled settled;
    if (!m_stopAfterTest) return settled;
    // Clearing the flags makes a repeated call return an empty Settled, so one stop cannot quit
    // twice.
    m_stopAfterTest = false;
    settled.stopSettled = true;
    settled.quit = m_quitWhenStopped;
    m_quitWhenStopped = false;
    return settled;
}

CycleState::Offer CycleState::OfferBuild(const BuildAssignment& build) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // With build 10 current and 12 waiting, 11 is ignored and 13 replaces 12; only one build waits
    // at a time.
    const int64_t newest = m_waiting ? m_waiting->build_id : m_build.build_id;
    if (build.build_id <= 0 || (newest > 0 && build.build_id <= newest)) return Offer::Ignored;
    if (m_slotTaken || m_state == AgentState::Prepare) {
        m_waiting = build;
        return Offer::Deferred;
    }
    m_build = build;
    m_state = AgentState::Prepare;
    return Offer::Begun;
}

std::optional<BuildAssignment> CycleState::BeginWaitingBuild() {
    // Takes no lock itself: the callers hold m_mutex, and std::mutex is not recursive.
    if (!m_waiting) return std::nullopt;
    m_build = *m_waiting;
    m_waiting.reset();
    m_state = AgentState::Prepare;
    return m_build;
}

std::optional<BuildAssignment> CycleState::BuildPrepared(int64_t buildId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A late completion for a build that is no longer being prepared must not make another build
    // Ready.
    if (m_state != AgentState::Prepare || m_build.build_id != buildId) return std::nullopt;
    if (auto next = BeginWaitingBuild()) return next;
    m_state = AgentState::Ready;
    return std::nullopt;
}

std::optional<BuildAssignment> CycleState::TakeTestSlot() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_started || m_slotTaken || m_state != AgentState::Ready || m_build.build_id <= 0 || m_waiting)
        return std::nullopt;
    m_slotTaken = true;
    return m_build;
}

bool CycleState::BeginTest(const TestRun& test) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_slotTaken || m_state != AgentState::Ready || test.build_id <= 0 || test.build_id != m_build.build_id)
        return false;
    // The slot stays taken through Executing; FinishTest or Reset frees it.
    m_test = test;
    m_state = AgentState::Executing;
    return true;
}

std::optional<BuildAssignment> CycleState::ReleaseTestSlot() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Once BeginTest has succeeded the state is Executing, so a late release cannot free the slot
    // under a running test.
    if (!m_slotTaken || m_state != AgentState::Ready) return std::nullopt;
    m_slotTaken = false;
    return BeginWaitingBuild();
}

bool CycleState::CompleteBuild(int64_t buildId, std::optional<BuildAssignment>& begun) {
    std::lock_guard<std::mutex> lock(m_mutex);
    begun.reset();
    if (!m_slotTaken || m_state != AgentState::Ready || m_build.build_id != buildId) return false;
    m_slotTaken = false;
    // Assigns and tests in one step: a waiting build is already current in Prepare here, and the
    // reset to Idle below would wipe it.
    if ((begun = BeginWaitingBuild())) return true;
    m_build = BuildAssignment();
    m_state = AgentState::Idle;
    return true;
}

std::optional<BuildAssignment> CycleState::FinishTest() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != AgentState::Executing) return std::nullopt;
    m_test = TestRun();
    m_slotTaken = false;
    m_state = AgentState::Ready;
    return BeginWaitingBuild();
}

std::optional<BuildAssignment> CycleState::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_test = TestRun();
    m_slotTaken = false;
    if (auto next = BeginWaitingBuild()) return next;
    m_state = m_build.build_id > 0 ? AgentState::Ready : AgentState::Idle;
    return std::nullopt;
}
