// A GET over plain http:// with no proxy, answered without libcurl. An idle agent does nothing on
// the network but such build checks; with them answered here, libcurl and the TLS, LDAP, SSH and
// Kerberos libraries it brings along (some 4 MiB resident) are loaded only when a transfer needs
// them: a build's result posts, an https:// server, a proxy, a download.
// Outcomes carry libcurl's texts, so callers, logs and users read the same words whichever client
// answered.
#pragma once

#include <cstddef>
#include <string>

#include "core/server/NetworkUtils.h"

struct PlainGetLimits {
    long connectTimeoutMs = 30000;  // name lookup and connection, from the start
    long stallMs = 120000;          // ends the transfer when nothing arrives for this long
    long deadlineMs = 60000;        // the whole transfer; 0: no limit
    size_t maxAnswerBytes = kMaxAnswerBytes;
};

// Whether PlainHttpGet takes this URL: http:// with a host, an optional port and no user
// information, printable ASCII only, and no proxy named by the environment (http_proxy,
// all_proxy, ALL_PROXY, which libcurl would use).
bool PlainHttpGetTakes(const std::string& url);

// ok with the body and the status for any complete answer, whatever its status (redirects are
// not followed); otherwise libcurl's short text for the failure. Ends early when transfers are aborted.
HttpResult PlainHttpGet(const std::string& url, const PlainGetLimits& limits);
