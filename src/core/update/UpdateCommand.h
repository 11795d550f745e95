// `tandrel-agent --check-updates`: one update check on the console, no window.
#pragma once

#include <ostream>

// Loads the configuration from the configuration folder, runs the check once against its
// update host and writes the outcome to `out`:
//   You are up to date.
// or
//   New version available
//   New version <v> is available, you have <AgentVersion>.  (then the download page address)
// Returns 0; on any failure writes "[WARN] failed to check updates. <reason>" and returns 1; the
// unconfigured default host is such a failure, named as "no update service is configured".
// Credentials in the update host are masked in every line.
// Works with or without a running wx application: without one it brings up a console one
// (no display needed) for the duration of the call.
int RunCheckUpdatesCommand(std::ostream& out);
