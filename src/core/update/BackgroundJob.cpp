/*
 * Runs one function on its own thread, and cancels and joins it on destruction.
 */
#include "core/update/BackgroundJob.h"
#include "core/threads/WorkerThreadSignals.h"

#include <stdexcept>
#include <utility>

BackgroundJob::~BackgroundJob() {
    Cancel();
    if (m_thread.joinable()) m_thread.join();
}

void BackgroundJob::Start(Work work) {
    if (m_thread.joinable()) throw std::logic_error("a background job runs one piece of work");
    // Set before the thread starts, or a quick job's false could be overwritten.
    m_running = true;
    m_thread = std::thread([this, work = std::move(work)] {
        LeaveSignalsToTheLoop();
        work(m_cancel);
        m_running = false;
    });
}
