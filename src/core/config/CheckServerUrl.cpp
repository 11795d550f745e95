/*
 * Checks a server address from left to right and stops at the first problem: scheme, then host,
 * then port, then white space in the rest. The result is that problem as a translated phrase, and
 * an empty string means the address passed.
 */
#include "core/config/CheckServerUrl.h"

#include <wx/intl.h>

#include <cctype>

std::string CheckServerUrl(const std::string& url) {
    std::string lower;
    // Lower case serves the scheme test alone. The copy has the same length as url, so offsets
    // found in it hold for the original.
    for (char c : url) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t hostStart = 0;
    if (lower.compare(0, 7, "http://") == 0)
        hostStart = 7;
    else if (lower.compare(0, 8, "https://") == 0)
        hostStart = 8;
    else
        return _("it does not start with http:// or https://").utf8_string();
    size_t hostEnd = std::string::npos;
    // In a bracketed host such as "[::1]:8080" the colons inside the brackets belong to the
    // address, so the host runs through the ']' and the port is looked for after it. Without a ']'
    // the whole rest counts as the host.
    if (hostStart < url.size() && url[hostStart] == '[') {
        hostEnd = url.find(']', hostStart);
        if (hostEnd != std::string::npos) ++hostEnd;
    } else {
        hostEnd = url.find_first_of(":/?#", hostStart);
    }
    if (hostEnd == std::string::npos) hostEnd = url.size();
    const std::string host = url.substr(hostStart, hostEnd - hostStart);
    if (host.empty()) return _("it has no host name after the scheme").utf8_string();
    for (char c : host)
        if (std::isspace(static_cast<unsigned char>(c)) || c == '@' || c == '\\')
            return _("its host name contains a space or a character a host name cannot have").utf8_string();
    if (hostEnd < url.size() && url[hostEnd] == ':') {
        size_t portEnd = url.find_first_of("/?#", hostEnd + 1);
        if (portEnd == std::string::npos) portEnd = url.size();
        const std::string port = url.substr(hostEnd + 1, portEnd - hostEnd - 1);
        // The limit of five characters, with the digit test below, keeps std::stol from throwing
        // on an overlong number; "99999" still gets through to the range test.
        if (port.empty() || port.size() > 5) return _("its port is not a number from 1 to 65535").utf8_string();
        for (char c : port)
            if (!std::isdigit(static_cast<unsigned char>(c))) return _("its port is not a number from 1 to 65535").utf8_string();
        const long n = std::stol(port);
        if (n < 1 || n > 65535) return _("its port is not a number from 1 to 65535").utf8_string();
    }
    for (char c : url)
        if (std::isspace(static_cast<unsigned char>(c))) return _("it contains a space").utf8_string();
    return {};
}
