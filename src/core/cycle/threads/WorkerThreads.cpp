#include "core/cycle/threads/WorkerThreads.h"

#include <wx/log.h>

#include "core/cycle/threads/WorkerSleep.h"
#include "core/server/TransferAbort.h"

WorkerThreads::WorkerThreads(BuildCheckPort& buildCheck, TestRequestPort& tests, WorkerSleep& sleep)
    : m_sleep(sleep),
      m_idleThread(std::make_unique<IdleCheckThread>(buildCheck)),
      m_buildThread(std::make_unique<BuildThread>(tests)) {}

WorkerThreads::~WorkerThreads() { Stop(); }

void WorkerThreads::Start() {
    if (m_started) return;
    ResetTransferAbort();
    wxLogNull quiet;  // priorities mean nothing here and the toolkit warns about them
    m_idleThread->SetPriority(25);
    m_idleThread->Run();
    m_buildThread->SetPriority(85);
    m_buildThread->Run();
    m_started = true;
}

void WorkerThreads::Stop() {
    if (!m_started) return;
    m_sleep.RequestStop();
    AbortTransfers();
    m_idleThread->Wait();
    m_buildThread->Wait();
    m_started = false;
    // Only the worker threads' transfers were meant; later requests (other agents in tests) go on.
    ResetTransferAbort();
}

bool WorkerThreads::Running() const {
    return m_started && (m_idleThread->IsAlive() || m_buildThread->IsAlive());
}
