/*
 * Decides from the text of the configured host whether an update service is set, which protocols
 * it may use, and how its address looks without credentials.
 */
#include "core/update/UpdateHost.h"

#include <cctype>

#include "core/config/AgentConfig.h"
#include "core/log/Redaction.h"

namespace {

std::string TrimmedLower(const std::string& text) {
    std::string out;
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && (std::isspace(static_cast<unsigned char>(text[end - 1])) || text[end - 1] == '/')) --end;
    for (size_t i = begin; i < end; ++i) out += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    return out;
}

}  // namespace

bool IsUnconfiguredUpdateHost(const std::string& updateHost) {
    const std::string host = TrimmedLower(updateHost);
    return host.empty() || host == TrimmedLower(DefaultUpdateHost);
}

std::string NoUpdateServiceText(const std::string& configFilePath) {
    return "no update service is configured: add <update_host>https://your.update.host</update_host> to " +
           configFilePath;
}

std::string AllowedUpdateProtocols(const std::string& configuredUrl) {
    const std::string url = TrimmedLower(configuredUrl);
    return url.rfind("http://", 0) == 0 ? "http,https" : "https";
}

std::string ForDisplay(const std::string& text) { return MaskUrlCredentials(text); }

std::string WithoutCredentials(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t start = scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start) return url;
    return url.substr(0, start) + url.substr(at + 1);
}
