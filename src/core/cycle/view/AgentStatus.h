// The agent state: exact lower-case texts, compared by the worker threads.
#pragma once

#include <string>

namespace AgentStatus {
inline const std::string Idle = "idle";
inline const std::string Prepare = "prepare";
inline const std::string Ready = "ready";
inline const std::string Executing = "executing";
}  // namespace AgentStatus

// The status-bar text for a state ("Ready", "Prepare ...", "Idle", "Executing test ..."),
// translated; empty for a text that is not a state.
std::string StatusDisplayText(const std::string& state);

// The status-bar text: a posted text (a state shown by its display text), or with none the
// agent's state while started, else "Stopped".
std::string StatusBarText(bool started, const std::string& state, const std::string& text);
