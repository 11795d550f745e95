// The build-check and build threads: made with the cycle, started once, and on a stop woken from
// their sleeps, their transfers ended, and waited for. Event loop thread only.
#pragma once

#include <memory>

#include "core/cycle/threads/BuildThread.h"
#include "core/cycle/threads/IdleCheckThread.h"

class WorkerSleep;

class WorkerThreads {
  public:
    WorkerThreads(BuildCheckPort& buildCheck, TestRequestPort& tests, WorkerSleep& sleep);
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    void Start();
    // Asks both to stop, wakes their sleeps and aborts their transfers, then waits for them.
    void Stop();
    bool Started() const { return m_started; }
    bool Running() const;
    PollBackoff& Backoff() { return m_idleThread->Backoff(); }

  private:
    WorkerSleep& m_sleep;
    std::unique_ptr<IdleCheckThread> m_idleThread;
    std::unique_ptr<BuildThread> m_buildThread;
    bool m_started = false;
};
