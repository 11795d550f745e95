/*
 * Both pauses wait on one condition variable; a stop or a wake sets its flag under the mutex
 * before notifying, so a thread about to wait cannot miss it.
 */
#include "core/cycle/threads/WorkerSleep.h"

#include <chrono>

bool WorkerSleep::Sleep(int ms) {
    auto duration = std::chrono::microseconds(static_cast<long long>(ms * m_scale * 1000.0));
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_wake.wait_for(lock, duration, [this] { return m_stopRequested.load(); });
}

bool WorkerSleep::SleepBuildInterval(int ms) {
    auto duration = std::chrono::microseconds(static_cast<long long>(ms * m_scale * 1000.0));
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_for(lock, duration, [this] { return m_stopRequested.load() || m_wakeBuildThread; });
    // Uses up the wake: one that came before the pause ends it at once, and the next pause runs
    // its full time.
    m_wakeBuildThread = false;
    return !m_stopRequested.load();
}

void WorkerSleep::WakeBuildThread() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wakeBuildThread = true;
    }
    m_wake.notify_all();
}

void WorkerSleep::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopRequested = true;
    }
    m_wake.notify_all();
}
