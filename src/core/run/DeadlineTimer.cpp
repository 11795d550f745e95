/*
 * Keeps the absolute deadline and arms a one-shot timer for at most one step; each tick either
 * arms the next or, once the deadline has passed, runs the callback.
 */
#include "core/run/DeadlineTimer.h"

#include <algorithm>

#include "core/run/SteadyClock.h"

namespace {
constexpr long long kTimerStepMs = 10 * 60 * 1000;
}

DeadlineTimer::DeadlineTimer() : m_timer(this) { Bind(wxEVT_TIMER, &DeadlineTimer::OnTick, this); }

DeadlineTimer::~DeadlineTimer() { m_timer.Stop(); }

void DeadlineTimer::Start(int seconds, std::function<void()> onReached) {
    m_timer.Stop();
    m_seconds = seconds;
    m_onReached = std::move(onReached);
    if (seconds <= 0) return;
    m_deadlineMs = SteadyNowMs() + seconds * 1000LL;
    Arm();
}

void DeadlineTimer::Stop() {
    m_timer.Stop();
    m_onReached = nullptr;
}

void DeadlineTimer::Arm() {
    const long long left = m_deadlineMs - SteadyNowMs();
    // A 25 minute limit waits 10, 10 and 5 minutes.
    m_timer.StartOnce(static_cast<int>(std::max(1LL, std::min(left, kTimerStepMs))));
}

void DeadlineTimer::OnTick(wxTimerEvent&) {
    if (!m_onReached) return;
    if (m_deadlineMs - SteadyNowMs() > 0) {
        Arm();
        return;
    }
    // Moved out first, so the callback may call Start again without its new callback being
    // cleared.
    auto reached = std::move(m_onReached);
    m_onReached = nullptr;
    reached();
}
