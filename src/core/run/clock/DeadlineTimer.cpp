/*
 * Runs one callback once a number of seconds has passed; each Start replaces the earlier limit and
 * callback.
 */
#include "core/run/clock/DeadlineTimer.h"

DeadlineTimer::DeadlineTimer() {
    m_timer.SetHandler([this] { OnTick(); });
}

DeadlineTimer::~DeadlineTimer() { m_timer.Stop(); }

void DeadlineTimer::Start(int seconds, std::function<void()> onReached) {
    m_timer.Stop();
    m_seconds = seconds;
    m_onReached = std::move(onReached);
    if (seconds <= 0) return;
    m_timer.StartOnce(seconds * 1000LL);
}

void DeadlineTimer::Stop() {
    m_timer.Stop();
    m_onReached = nullptr;
}

void DeadlineTimer::OnTick() {
    if (!m_onReached) return;
    // Moved out first, so the callback can call Start or Stop without destroying itself while it
    // runs.
    auto reached = std::move(m_onReached);
    m_onReached = nullptr;
    reached();
}
