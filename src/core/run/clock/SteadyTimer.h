// A timer of the event loop that runs on the monotonic clock. wxBase's console loop schedules its
// timers by the wall clock, so stepping the clock back an hour silenced every wxTimer of the
// headless program for that hour: output stopped draining, time limits and the heartbeat stood
// still. All SteadyTimers share one timerfd(CLOCK_MONOTONIC) watched by whatever wx loop runs
// (the console loop's dispatcher or GTK's main context), so both programs count the same way.
// Loop (main) thread only.
#pragma once

#include <cstdint>
#include <functional>

class SteadyTimer {
  public:
    explicit SteadyTimer(std::function<void()> onFire = {});
    // Stops the timer: a handler of this timer never runs after it is gone.
    ~SteadyTimer();
    SteadyTimer(const SteadyTimer&) = delete;
    SteadyTimer& operator=(const SteadyTimer&) = delete;

    void SetHandler(std::function<void()> onFire) { m_onFire = std::move(onFire); }
    // Fires every intervalMs (at least 1 ms) until stopped. Restarts a running timer.
    void Start(int64_t intervalMs);
    // Fires once, delayMs from now.
    void StartOnce(int64_t delayMs);
    void Stop();
    bool IsRunning() const { return m_running; }

    // Runs the handlers of the timers that are due now; the loop's watch of the timerfd calls it.
    static void FireDue();

  private:
    void Arm(int64_t delayMs, bool repeat);

    std::function<void()> m_onFire;
    int64_t m_dueMs = 0;
    int64_t m_intervalMs = 0;
    uint64_t m_serial = 0;  // which start of this timer is due; a stopped or restarted one is not
    bool m_repeat = false;
    bool m_running = false;
};
