/*
 * Reduces a URL to a comparable origin string and uses it to decide whether a request gets the
 * private TLS settings. UrlOrigin cuts out scheme, host and port and normalizes each, so that
 * TlsForUrl can compare two URLs as plain text.
 */
#include "core/server/ServerOrigin.h"

#include <algorithm>
#include <cctype>
#include "core/text/Trim.h"

namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::string UrlOrigin(const std::string& raw) {
    const std::string url = Trim(raw, " \t\r\n");
    const size_t separator = url.find("://");
    if (separator == std::string::npos) return std::string();
    const std::string scheme = Lower(url.substr(0, separator));
    if (scheme != "http" && scheme != "https") return std::string();
    const size_t start = separator + 3;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string authority = url.substr(start, end - start);
    // The last '@' ends the user information, so an '@' within a password does not become part of
    // the host.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);

    std::string host;
    std::string port;
    // A bracketed IPv6 host has colons of its own, so the port is looked for only after the ']'.
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return std::string();
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::string();
            port = authority.substr(close + 2);
        }
    } else {
        const size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::string();
    if (port.find_first_not_of("0123456789") != std::string::npos) return std::string();
    while (port.size() > 1 && port[0] == '0') port.erase(0, 1);
    // With http, "Host", "Host:" and "Host:080" all end as "host:80".
    if (port.empty()) port = scheme == "https" ? "443" : "80";
    return scheme + "://" + Lower(host) + ":" + port;
}

TlsSettings TlsForUrl(const TlsSettings& tls, const std::string& serverUrl, const std::string& url) {
    const std::string server = UrlOrigin(serverUrl);
    // Two unusable URLs both give an empty origin and would compare equal, hence the separate test
    // for empty.
    if (server.empty() || server != UrlOrigin(url)) return TlsSettings();
    return tls;
}
