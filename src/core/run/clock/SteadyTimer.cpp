#include "core/run/clock/SteadyTimer.h"

#include <sys/timerfd.h>
#include <unistd.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/run/clock/SteadyClock.h"

namespace {

struct Armed {
    SteadyTimer* timer;
    uint64_t serial;
};

// One descriptor for every timer, registered with the loop once and never removed: removing an
// event source from inside the dispatch that reports it is not safe in wx's epoll dispatcher,
// and handlers here delete timers (a process group ender deletes itself when its group is gone).
class TimerQueue : public wxEventLoopSourceHandler {
  public:
    static TimerQueue& Get() {
        static TimerQueue queue;
        return queue;
    }

    void Add(SteadyTimer* timer, uint64_t serial) {
        m_armed.push_back({timer, serial});
        Watch();
    }
    void Remove(SteadyTimer* timer) {
        m_armed.erase(std::remove_if(m_armed.begin(), m_armed.end(),
                                     [timer](const Armed& a) { return a.timer == timer; }),
                      m_armed.end());
    }
    bool Holds(SteadyTimer* timer, uint64_t serial) const {
        return std::any_of(m_armed.begin(), m_armed.end(),
                           [&](const Armed& a) { return a.timer == timer && a.serial == serial; });
    }
    std::vector<Armed> Snapshot() const { return m_armed; }

    // Sets the descriptor to the earliest due time, or disarms it when nothing is due. Armed
    // relative to now rather than at an absolute time: libraries that shift the process's clocks
    // (libfaketime, which the tests use to step the wall clock) rewrite absolute timer values.
    void Rearm(int64_t earliestMs) {
        if (m_fd < 0) return;
        itimerspec spec{};
        if (earliestMs > 0) {
            const int64_t delayMs = earliestMs - SteadyNowMs();
            if (delayMs > 0) {
                spec.it_value.tv_sec = delayMs / 1000;
                spec.it_value.tv_nsec = (delayMs % 1000) * 1000000L;
            } else {
                spec.it_value.tv_nsec = 1000;  // due already; zero would disarm it
            }
        }
        timerfd_settime(m_fd, 0, &spec, nullptr);
    }

    void OnReadWaiting() override {
        uint64_t expirations = 0;
        while (read(m_fd, &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations)) {
        }
        SteadyTimer::FireDue();
    }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override {}

  private:
    TimerQueue() = default;

    void Watch() {
        if (m_source) return;
        if (m_fd < 0) m_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (m_fd < 0) {
            wxLogError("Cannot create a monotonic timer: %s", std::strerror(errno));
            return;
        }
        m_source = wxEventLoopBase::AddSourceForFD(m_fd, this, wxEVENT_SOURCE_INPUT);
        if (!m_source) wxLogError("Cannot watch the monotonic timer on the event loop");
    }

    std::vector<Armed> m_armed;
    int m_fd = -1;
    wxEventLoopSource* m_source = nullptr;  // lives as long as the process
};

uint64_t g_nextSerial = 1;

}  // namespace

SteadyTimer::SteadyTimer(std::function<void()> onFire) : m_onFire(std::move(onFire)) {}

SteadyTimer::~SteadyTimer() { Stop(); }

void SteadyTimer::Start(int64_t intervalMs) { Arm(intervalMs, true); }

void SteadyTimer::StartOnce(int64_t delayMs) { Arm(delayMs, false); }

void SteadyTimer::Arm(int64_t delayMs, bool repeat) {
    TimerQueue& queue = TimerQueue::Get();
    if (m_running) queue.Remove(this);
    m_intervalMs = std::max<int64_t>(delayMs, 1);
    m_repeat = repeat;
    m_dueMs = SteadyNowMs() + m_intervalMs;
    m_serial = g_nextSerial++;
    m_running = true;
    queue.Add(this, m_serial);
    int64_t earliest = m_dueMs;
    for (const Armed& a : queue.Snapshot()) earliest = std::min(earliest, a.timer->m_dueMs);
    queue.Rearm(earliest);
}

void SteadyTimer::Stop() {
    if (!m_running) return;
    m_running = false;
    TimerQueue::Get().Remove(this);
}

void SteadyTimer::FireDue() {
    TimerQueue& queue = TimerQueue::Get();
    const int64_t now = SteadyNowMs();
    // Handlers may stop, restart or delete any timer, this one included: each is looked up again
    // before it runs, and a timer restarted meanwhile waits for its new time.
    for (const Armed& entry : queue.Snapshot()) {
        if (!queue.Holds(entry.timer, entry.serial)) continue;
        SteadyTimer* timer = entry.timer;
        if (timer->m_dueMs > now) continue;
        if (timer->m_repeat) {
            // The next tick counts from now: a loop that was held up does not get a burst.
            timer->m_dueMs = now + timer->m_intervalMs;
        } else {
            timer->m_running = false;
            queue.Remove(timer);
        }
        if (timer->m_onFire) {
            // A copy: the handler may delete the timer and with it the function.
            std::function<void()> fire = timer->m_onFire;
            fire();
        }
    }
    int64_t earliest = 0;
    for (const Armed& a : queue.Snapshot())
        if (earliest == 0 || a.timer->m_dueMs < earliest) earliest = a.timer->m_dueMs;
    queue.Rearm(earliest);
}
