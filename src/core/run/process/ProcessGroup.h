// Ending a child's whole process group: SIGTERM, a grace period, then SIGKILL. A test's
// grandchildren (browsers, drivers, "cmd &") share its group, so ending the group is what
// leaves nothing running; a grandchild that calls setsid() leaves the group and is out of reach.
#pragma once

#include <functional>
#include <string>

#include "core/run/clock/SteadyTimer.h"

// Whether a process of the group still runs (zombies waiting to be reaped do not count).
bool ProcessGroupAlive(long pgid);
// The start time of a process in clock ticks since boot (the 22nd field of /proc/PID/stat),
// which tells a process from a later one that got the same pid; 0 when there is no such process.
unsigned long long ProcessStartTime(long pid);

// TERM to the group, up to graceMs for it to go, then KILL. Blocks; for start-up and for the
// last moments of a quit, when the event loop no longer runs. True when KILL was needed.
bool EndProcessGroupNow(long pgid, int graceMs);

// The same without blocking: a steady timer on the event loop watches the group. The object
// owns itself and is deleted once the group is gone (after calling done, if given).
class ProcessGroupEnder {
  public:
    // done(killed) runs on the loop when no process of the group is left running (or KILL was
    // sent and the group emptied).
    static ProcessGroupEnder* Start(long pgid, int graceMs, std::function<void(bool killed)> done = {});
    // The caller goes away: done is not called any more; the group is still ended.
    void Forget() { m_done = nullptr; }
    // Sends KILL at once to every group still being ended (they all had TERM already) and waits
    // briefly for them; for a quit.
    static void KillAllNow();

  private:
    ProcessGroupEnder(long pgid, int graceMs, std::function<void(bool)> done);
    ~ProcessGroupEnder();
    void OnTick();
    void Finish();

    long m_pgid;
    long long m_killAtMs;
    long long m_giveUpAtMs = 0;
    bool m_killed = false;
    std::function<void(bool)> m_done;
    SteadyTimer m_timer;
};
