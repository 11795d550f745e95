// The two run-control settings: how long a build test may run and how long a process group
// gets between SIGTERM and SIGKILL.
#pragma once

#include <optional>
#include <string>

inline constexpr int kDefaultTestTimeout = 3600;  // seconds; 0: no limit
inline constexpr int kDefaultKillGrace = 10;      // seconds
inline constexpr int kMaxKillGrace = 600;

// A whole number of seconds, ≥ 0, surrounding blanks allowed; nothing else (no sign, no
// fraction, no unit, nothing above INT_MAX).
std::optional<int> ParseSeconds(const std::string& text);
