// The status server's connection workers: a fixed number of threads and a capped queue, so that
// a flood of connections costs a bounded number of threads and memory.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class BoundedTaskQueue : public httplib::TaskQueue {
public:
    BoundedTaskQueue(size_t workers, size_t maxQueued);
    ~BoundedTaskQueue() override;

    // With the queue full the connection is served on the accepting thread itself: accepting
    // pauses and further clients wait in the kernel's backlog instead of in memory.
    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

    // Writing to a socket whose client has gone raises SIGPIPE in the writing thread; blocked
    // there, the write fails with EPIPE instead of ending the agent. Called by every thread
    // that serves connections.
    static void BlockBrokenPipeSignal();

private:
    void Work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    size_t m_maxQueued;
    bool m_shutdown = false;
};
