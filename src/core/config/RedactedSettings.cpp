/*
 * Collects the secret values of a configuration, adds the status page's token, and installs the
 * list for redaction.
 */
#include "core/config/RedactedSettings.h"

#include <algorithm>

#include "core/log/Redaction.h"

std::vector<std::string> SecretValuesOf(const std::vector<EnvVarEntry>& entries) {
    // The overload for name and value pairs decides what is secret; the application of an entry
    // plays no part.
    std::vector<std::pair<std::string, std::string>> variables;
    variables.reserve(entries.size());
    for (const EnvVarEntry& entry : entries) variables.emplace_back(entry.name, entry.value);
    return SecretValuesOf(variables);
}

void SetRedactedValuesFrom(const AgentSettings& settings) {
    std::vector<std::string> secrets = SecretValuesOf(settings.environment_variables);
    // The status page's token is as secret as a test's credentials, whatever its length.
    if (!settings.status_token.empty() &&
        std::find(secrets.begin(), secrets.end(), settings.status_token) == secrets.end())
        secrets.insert(secrets.begin(), settings.status_token);
    // The list is handed over even when it is empty.
    SetRedactedValues(std::move(secrets));
}
