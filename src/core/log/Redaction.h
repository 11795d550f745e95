// Keeping credentials out of what the agent writes or shows locally: the activity log, the crash
// log, standard output and error, the Log page and the Test Output page. The tests themselves
// still get every value unchanged; only the copies meant for people are masked.
#pragma once

#include <string>
#include <vector>

// The log knows nothing of the configuration: the two functions that read it are defined with
// it (core/config/ConfiguredSecrets.cpp).
struct EnvVarEntry;
struct AgentSettings;

inline constexpr const char* RedactedText = "[REDACTED]";

// True when the variable name ends in _TOKEN, _SECRET, _PASSWORD, _KEY, _ACCESS_KEY,
// _PRIVATE_KEY or _CONNECTION_STRING, in any letter case.
bool IsSecretVariableName(const std::string& name);

// The values of the configured variables with a secret name that are at least 6 bytes long
// (shorter ones would mask ordinary words), longest first, without duplicates.
std::vector<std::string> SecretValuesOf(const std::vector<EnvVarEntry>& entries);

// Every occurrence of each value replaced by [REDACTED]; earlier values win where they overlap,
// which is why SecretValuesOf puts the longest first.
std::string RedactValues(const std::string& text, const std::vector<std::string>& secrets);

// "scheme://user:password@host" becomes "scheme://***@host" wherever a URL appears in the text.
std::string MaskUrlCredentials(const std::string& text);

// The values the process-wide Redact hides; set whenever the configuration is loaded or applied.
// Safe to call while other threads redact.
void SetRedactedValues(std::vector<std::string> secrets);
void SetRedactedValuesFrom(const AgentSettings& settings);

// RedactValues with the process-wide values, then MaskUrlCredentials. Used by every local sink.
std::string Redact(const std::string& text);
