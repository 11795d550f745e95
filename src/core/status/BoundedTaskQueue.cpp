/*
 * Worker threads loop in Work, asleep on m_wake until enqueue adds a job or shutdown sets the
 * flag. m_mutex guards the queue and the flag, and jobs run with it released. Shutdown lets the
 * workers empty the queue before it joins them.
 */
#include "core/status/BoundedTaskQueue.h"

#include <signal.h>

BoundedTaskQueue::BoundedTaskQueue(size_t workers, size_t maxQueued) : m_maxQueued(maxQueued) {
    // Started in the body, once every member is initialised: Work reads m_shutdown, which is
    // declared after m_threads.
    for (size_t i = 0; i < workers; ++i) m_threads.emplace_back([this] { Work(); });
}

BoundedTaskQueue::~BoundedTaskQueue() { shutdown(); }

void BoundedTaskQueue::BlockBrokenPipeSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void BoundedTaskQueue::enqueue(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_shutdown && m_jobs.size() < m_maxQueued) {
            m_jobs.push_back(std::move(fn));
            m_wake.notify_one();
            return;
        }
    }
    // Reached with the queue full or after shutdown; the lock is already released, so a long job
    // does not stall the workers.
    fn();
}

void BoundedTaskQueue::shutdown() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A second call, such as the destructor's after an explicit shutdown, ends here.
        if (m_shutdown && m_threads.empty()) return;
        m_shutdown = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads)
        if (t.joinable()) t.join();
    m_threads.clear();
}

void BoundedTaskQueue::Work() {
    BlockBrokenPipeSignal();
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_shutdown || !m_jobs.empty(); });
            // Connections already accepted are still served (and closed) before the end.
            if (m_jobs.empty()) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}
