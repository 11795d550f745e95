// The secrets of a configuration that the logs and views must not show.
#pragma once

#include <string>
#include <vector>

#include "core/config/AgentConfig.h"

// The values of the configured variables with a secret name (see SecretValuesOf).
std::vector<std::string> SecretValuesOf(const std::vector<EnvVarEntry>& entries);
// Sets the process-wide redaction (see SetRedactedValues) from the configuration; whenever it is
// loaded or applied.
void SetRedactedValuesFrom(const AgentSettings& settings);
