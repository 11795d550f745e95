// A time limit on the event loop, on the monotonic clock: stepping the wall clock neither ends a
// test early nor lets it run on past its limit.
#pragma once

#include <functional>

#include "core/run/clock/SteadyTimer.h"

class DeadlineTimer {
  public:
    DeadlineTimer();
    ~DeadlineTimer();
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    // onReached runs once, on the loop, seconds from now; 0 seconds is no limit.
    void Start(int seconds, std::function<void()> onReached);
    void Stop();
    int Seconds() const { return m_seconds; }

  private:
    void OnTick();

    SteadyTimer m_timer;
    int m_seconds = 0;
    std::function<void()> m_onReached;
};
