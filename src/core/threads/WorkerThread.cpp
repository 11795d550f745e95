/*
 * Runs posted jobs one at a time on a single thread, with m_mutex guarding the queue and the stop
 * flag.
 */
#include "core/threads/WorkerThread.h"

void WorkerThread::Post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back(std::move(job));
    if (!m_thread.joinable()) {
        // An earlier Stop left this true; the new thread would return at once.
        m_stop = false;
        m_thread = std::thread([this] { Run(); });
    }
    m_wake.notify_one();
}

void WorkerThread::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_jobs.clear();
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

void WorkerThread::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
        if (m_stop) return;
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // The job runs without the lock, so it can Post another and callers need not wait for it.
        lock.unlock();
        job();
        job = nullptr;  // what the job captured goes before the next one waits
        lock.lock();
    }
}
