// Whether the agent has any child process at all: one system call, where a look through /proc
// for the agent's children reads every process of the machine (milliseconds). Sweeping what a
// test left behind for the agent to adopt needs that look only when there is a child to find.
#pragma once

// Exact at the moment of the call: the kernel answers under its own lock. A child that has ended
// and is not reaped yet counts as a child; nothing is reaped.
bool HasNoChildProcess();
