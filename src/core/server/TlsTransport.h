// Putting the private TLS settings on a libcurl handle, and saying in one line what went wrong
// when a transfer fails for a certificate reason. Verification is never switched off: a missing
// or unreadable file stops the request instead of falling back to a weaker connection.
#pragma once

#include <curl/curl.h>

#include <string>

#include "core/config/TlsSettings.h"

// Why the configured files cannot be used, checked before any connection is opened: "TLS: cannot
// read the CA file /etc/agent/ca.pem: No such file or directory". Empty when they can be read.
std::string TlsFilesProblem(const TlsSettings& tls);

// Sets the CA file and the client certificate and key on the handle. Returns TlsFilesProblem()
// and sets nothing when that is not empty; the caller must then not perform the transfer.
std::string ApplyTlsSettings(CURL* curl, const TlsSettings& tls);

// What the handshake showed that the library does not report after a failure: whether the server
// asked for a client certificate. A server that refuses the client's certificate (or its absence)
// may close the connection before its alert can be read, and the transfer then fails as a plain
// send or receive error.
struct TlsHandshakeTrace {
    bool certificateRequested = false;
};

// Makes the handle fill the trace during its handshakes (through the library's debug callback,
// which takes over its verbose output; nothing is printed). The trace must outlive the transfer.
void TraceTlsHandshake(CURL* curl, TlsHandshakeTrace* trace);

// The line for a transfer that failed with `code` when the failure is about certificates or the
// TLS handshake, naming the file concerned and what failed, with the library's detail (its error
// buffer, or its code's text when that is empty) in parentheses. `verifyResult` is
// CURLINFO_SSL_VERIFYRESULT (0: the chain was fine, so a failed verification was the host name).
// Empty for failures that have nothing to do with TLS, such as a refused connection.
std::string DescribeTlsFailure(CURLcode code, long verifyResult, const std::string& detail,
                               const TlsHandshakeTrace& trace, const TlsSettings& tls);

// The same, read from a handle whose transfer just failed; errorBuffer is its CURLOPT_ERRORBUFFER.
std::string DescribeTlsFailure(CURL* curl, CURLcode code, const char* errorBuffer,
                               const TlsHandshakeTrace& trace, const TlsSettings& tls);
