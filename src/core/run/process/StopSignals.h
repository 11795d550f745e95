// SIGTERM, SIGINT and SIGHUP (a closed terminal or SSH session) as "stop" requests handled on the
// event loop. The signal handler only
// counts (a sig_atomic_t); a steady timer on the loop notices each new signal and calls onSignal, so
// nothing that is not async-signal-safe runs inside the handler. The window and a console run
// use the same object.
#pragma once

#include <signal.h>

#include <functional>

#include "core/run/clock/SteadyTimer.h"

// How many stop signals the process has received since it started (any thread may ask).
int StopSignalsReceived();

class StopSignalWatcher {
  public:
    // Installs the handlers for SIGTERM, SIGINT and SIGHUP; onSignal(number) runs once per signal
    // received (with the number of the latest), never while a command run to its end holds the
    // thread (it runs once the command has ended).
    explicit StopSignalWatcher(std::function<void(int signal)> onSignal);
    // Puts the previous handlers back.
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  private:
    void OnTick();

    std::function<void(int)> m_onSignal;
    SteadyTimer m_timer;
    int m_seen = 0;
    struct sigaction m_oldTerm {};
    struct sigaction m_oldInt {};
    struct sigaction m_oldHup {};
};
