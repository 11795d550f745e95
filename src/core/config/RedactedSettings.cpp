#include "core/config/RedactedSettings.h"

#include "core/log/Redaction.h"

std::vector<std::string> SecretValuesOf(const std::vector<EnvVarEntry>& entries) {
    std::vector<std::pair<std::string, std::string>> variables;
    variables.reserve(entries.size());
    for (const EnvVarEntry& entry : entries) variables.emplace_back(entry.name, entry.value);
    return SecretValuesOf(variables);
}

void SetRedactedValuesFrom(const AgentSettings& settings) {
    SetRedactedValues(SecretValuesOf(settings.environment_variables));
}
