// What /metrics and /healthz answer, made from one snapshot.
#pragma once

#include <cstdint>
#include <string>

#include "core/status/AgentMetrics.h"

// The Prometheus text format (version 0.0.4).
std::string RenderMetrics(const MetricsSnapshot& snapshot, const std::string& version,
                          std::int64_t residentBytes);

struct HealthVerdict {
    bool healthy = false;
    std::string text;  // "ok", or one line saying why not
};

// The loop must have beaten within kHeartbeatLimitMs; a started agent must have had an answer
// from the server within three poll intervals.
inline constexpr std::int64_t kHeartbeatLimitMs = 15000;
HealthVerdict CheckHealth(const MetricsSnapshot& snapshot, std::int64_t steadyNowMs);

// This process's resident memory in bytes (0 when it cannot be read).
std::int64_t ResidentMemoryBytes();
