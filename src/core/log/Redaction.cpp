#include "core/log/Redaction.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

constexpr size_t MinSecretLength = 6;

bool EndsWithNoCase(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i]) return false;
    return true;
}

std::mutex g_secretsMutex;
std::shared_ptr<const std::vector<std::string>> g_secrets = std::make_shared<std::vector<std::string>>();

std::shared_ptr<const std::vector<std::string>> CurrentSecrets() {
    std::lock_guard<std::mutex> lock(g_secretsMutex);
    return g_secrets;
}

// Where the authority of a URL ends: the first character that cannot belong to it.
bool EndsAuthority(char c) {
    return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
           std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 0x20;
}

}  // namespace

bool IsSecretVariableName(const std::string& name) {
    // _ACCESS_KEY and _PRIVATE_KEY end in _KEY as well; listed for the reader.
    static const char* const suffixes[] = {"_TOKEN",      "_SECRET",      "_PASSWORD",         "_KEY",
                                           "_ACCESS_KEY", "_PRIVATE_KEY", "_CONNECTION_STRING"};
    return std::any_of(std::begin(suffixes), std::end(suffixes),
                       [&](const char* suffix) { return EndsWithNoCase(name, suffix); });
}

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

std::string RedactValues(const std::string& text, const std::vector<std::string>& secrets) {
    std::string out = text;
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        size_t at = out.find(secret);
        while (at != std::string::npos) {
            out.replace(at, secret.size(), RedactedText);
            at = out.find(secret, at + std::strlen(RedactedText));
        }
    }
    return out;
}

std::string MaskUrlCredentials(const std::string& text) {
    std::string out;
    size_t copied = 0;
    size_t mark = text.find("://");
    while (mark != std::string::npos) {
        const bool hasScheme = mark > 0 && std::isalpha(static_cast<unsigned char>(text[mark - 1])) != 0;
        const size_t start = mark + 3;
        size_t end = start;
        while (end < text.size() && !EndsAuthority(text[end])) ++end;
        const size_t at = hasScheme ? text.rfind('@', end == 0 ? 0 : end - 1) : std::string::npos;
        if (at != std::string::npos && at >= start && at < end) {
            out.append(text, copied, start - copied);
            out += "***";
            copied = at;  // keeps the '@' and the host
        }
        mark = text.find("://", std::max(end, start));
    }
    if (copied == 0) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

void SetRedactedValues(std::vector<std::string> secrets) {
    auto next = std::make_shared<const std::vector<std::string>>(std::move(secrets));
    std::lock_guard<std::mutex> lock(g_secretsMutex);
    g_secrets = std::move(next);
}

void SetRedactedValuesFrom(const AgentSettings& settings) {
    std::vector<std::string> secrets = SecretValuesOf(settings.environment_variables);
    // The status page's token is as secret as a test's credentials, whatever its length.
    if (!settings.status_token.empty() &&
        std::find(secrets.begin(), secrets.end(), settings.status_token) == secrets.end())
        secrets.insert(secrets.begin(), settings.status_token);
    SetRedactedValues(std::move(secrets));
}

std::string Redact(const std::string& text) {
    const auto secrets = CurrentSecrets();
    return MaskUrlCredentials(secrets->empty() ? text : RedactValues(text, *secrets));
}
