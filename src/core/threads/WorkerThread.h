// One thread that runs jobs in the order they were posted, for as long as its owner lives.
//
// Why not a thread per job: a thread that is not a wxThread and calls into wx (a log line, a
// translated text, a wxLogNull) gets per-thread data from wx that is kept in a global list until
// the process ends, since only a wxThread's own exit frees it; and each new thread's allocations
// land in whichever malloc arena it picks. A thread per test grew the agent by about 2 KiB per
// test; one long-lived thread pays that once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class WorkerThread {
  public:
    WorkerThread() = default;
    ~WorkerThread() { Stop(); }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs the job after those posted before it; the thread starts with the first job.
    void Post(std::function<void()> job);
    // Lets the job under way finish, drops those not started, and ends the thread. Posting
    // afterwards starts it again.
    void Stop();

  private:
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stop = false;
    std::thread m_thread;
};
