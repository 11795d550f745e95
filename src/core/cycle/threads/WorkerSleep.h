// The worker threads' pauses: every one ends at once on a stop request, and the build thread's
// also when the loop wakes it for the next test. Tests shorten them by a scale. Any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

class WorkerSleep {
  public:
    explicit WorkerSleep(double scale) : m_scale(scale) {}

    // False at once when a stop was requested.
    bool Sleep(int ms);
    bool SleepBuildInterval(int ms);
    void WakeBuildThread();
    void RequestStop();
    bool StopRequested() const { return m_stopRequested.load(); }

  private:
    double m_scale;
    std::atomic<bool> m_stopRequested{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_wakeBuildThread = false;  // guarded by m_mutex
};
