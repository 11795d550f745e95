/*
 * Runs callbacks directly when no test runs, else parks them until Check finds none running.
 */
#include "core/cycle/jobs/TestEndWaiters.h"

void TestEndWaiters::EndThen(std::function<void()> then) {
    if (!m_needs.testsRunning()) {
        if (then) then();
        return;
    }
    if (then) m_waiting.push_back(std::move(then));
    m_needs.endTests();
}

void TestEndWaiters::Check() {
    if (m_waiting.empty() || m_needs.testsRunning()) return;
    // Emptied before queueing, so each callback is queued once.
    auto callbacks = std::move(m_waiting);
    m_waiting.clear();
    for (auto& callback : callbacks) m_needs.later(std::move(callback));
}
