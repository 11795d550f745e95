// The part of redaction that reads the configuration: which configured values are secrets.
#include <algorithm>
#include <string>
#include <vector>

#include "core/config/AgentConfig.h"
#include "core/log/Redaction.h"

namespace {

// Shorter values would mask ordinary words.
constexpr size_t MinSecretLength = 6;

}  // namespace

std::vector<std::string> SecretValuesOf(const std::vector<EnvVarEntry>& entries) {
    std::vector<std::string> values;
    for (const EnvVarEntry& entry : entries)
        if (entry.value.size() >= MinSecretLength && IsSecretVariableName(entry.name))
            values.push_back(entry.value);
    std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

void SetRedactedValuesFrom(const AgentSettings& settings) {
    SetRedactedValues(SecretValuesOf(settings.environment_variables));
}
