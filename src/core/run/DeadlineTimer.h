// A time limit on the event loop, on the monotonic clock. The console loop's timers count
// microseconds in an int, so more than about 35 minutes in one go would fire at once: long limits
// are waited for in steps.
#pragma once

#include <wx/event.h>
#include <wx/timer.h>

#include <functional>

class DeadlineTimer : public wxEvtHandler {
public:
    DeadlineTimer();
    ~DeadlineTimer() override;
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    // onReached runs once, on the loop, seconds from now; 0 seconds is no limit.
    void Start(int seconds, std::function<void()> onReached);
    void Stop();
    int Seconds() const { return m_seconds; }

private:
    void OnTick(wxTimerEvent& event);
    void Arm();

    wxTimer m_timer;
    long long m_deadlineMs = 0;
    int m_seconds = 0;
    std::function<void()> m_onReached;
};
