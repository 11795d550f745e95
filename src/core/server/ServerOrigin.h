// Which requests go to the build server: the same scheme, host and port as its URL. Only those
// carry the private TLS settings, so a client certificate is never shown to another host and the
// private CA never vouches for one.
#pragma once

#include <string>

#include "core/config/TlsSettings.h"

// "scheme://host:port" in lower case, the port filled in from the scheme (80 for http, 443 for
// https) and any user name and password left out; empty when the text is not an http(s) URL.
std::string UrlOrigin(const std::string& url);

// tls when url has the build server's origin, otherwise no private settings at all.
TlsSettings TlsForUrl(const TlsSettings& tls, const std::string& serverUrl, const std::string& url);
