// One piece of work on a thread of its own, so that the window never waits for the network.
// The owner may cancel it at any time; destroying the job cancels it and joins the thread, so
// the work never outlives what it reports to.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

class BackgroundJob {
  public:
    // The work gets the cancel flag, which it must check often (UpdateTransfer does).
    using Work = std::function<void(const std::atomic<bool>& cancel)>;

    BackgroundJob() = default;
    ~BackgroundJob();
    BackgroundJob(const BackgroundJob&) = delete;
    BackgroundJob& operator=(const BackgroundJob&) = delete;

    // Starts the work; a job runs one piece of work in its life.
    void Start(Work work);
    void Cancel() { m_cancel = true; }
    bool Cancelled() const { return m_cancel.load(); }
    // Until the work function has returned.
    bool Running() const { return m_running.load(); }

  private:
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};
