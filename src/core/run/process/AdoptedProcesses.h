// The agent as a child subreaper: a process that leaves its test's process group (setsid, a
// double fork) is still the agent's descendant, and once its parents are gone it becomes the
// agent's child. When a test has ended, whatever the agent adopted meanwhile is ended, so nothing
// of a test can write into the next test's results.
#pragma once

#include <sys/types.h>

#include <vector>

// Makes this process a child subreaper (PR_SET_CHILD_SUBREAPER). False where the kernel refuses.
bool BecomeChildSubreaper();

// The children the agent started itself (tests, local runs, pre-build and detection commands):
// never taken for adopted ones. Any thread.
void NoteSpawnedChild(pid_t pid);
void ForgetSpawnedChild(pid_t pid);

// The agent's children that it did not start and that started in [startedAfter, startedBefore]
// (clock ticks since boot, as in /proc/PID/stat). What was adopted before a test started (a
// service a background pre-build command left) is not the test's.
std::vector<pid_t> AdoptedChildren(unsigned long long startedAfter, unsigned long long startedBefore);

// Ends every such adopted child and the process groups they lead: TERM, then up to graceMs for
// them (and any they leave behind) to go, then KILL; reaps them. Blocks; run it off the event
// loop. Returns how many were ended.
int EndAdoptedChildren(unsigned long long startedAfter, int graceMs);

// Clock ticks since boot now (the unit of process start times).
unsigned long long TicksSinceBoot();
