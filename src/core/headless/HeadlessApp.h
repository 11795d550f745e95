// The agent without a window: a console application (no toolkit display start-up) that runs the
// same build cycle with a ConsoleView.
#pragma once

// Runs the headless agent to its end and returns the process exit status: 0 after a stop
// signal, 1 when it could not start (another agent runs, the configuration is unusable).
int RunHeadlessAgent(int argc, char** argv);
