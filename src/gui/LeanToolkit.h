// Keeps GL out of the window's process. GTK loads Mesa at start-up (tens of MiB) although no
// page draws with GL; GDK's own switch turns that off, but it is an environment variable that
// every test process would inherit. So the switch is set only for the toolkit's start-up and
// taken away again before any child process can be started.
#pragma once

// Before the toolkit starts: sets GDK_GL=disable unless the user's environment has GDK_GL.
void TurnOffGlForToolkitStart();
// Once the toolkit has started: removes the variable again when TurnOffGlForToolkitStart set
// it, so children see the environment the agent was given.
void RestoreEnvironmentAfterToolkitStart();
