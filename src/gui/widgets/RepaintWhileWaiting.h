// The windows stay painted while a command the agent waits for holds the main thread.
#pragma once

// Installs the wait hook for commands run to their end: each step of the wait repaints the
// windows. Clicks, keys and the worker threads' events are handled once the command has ended,
// so the build cycle is never re-entered from inside its own handler; timers (output draining,
// ending process groups) keep running.
void RepaintWindowsWhileCommandsRun();
// Removes it again (at quit).
void StopRepaintingWhileCommandsRun();
