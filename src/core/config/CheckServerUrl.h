// Whether a text can be the build server's address.
#pragma once

#include <string>

// Empty when `url` is http:// or https:// followed by a host name (and optionally :port and a
// path); otherwise a short English reason, e.g. "it has no http:// or https:// in front". A URL
// without a scheme would otherwise be handed to the transfer library, which guesses one and
// reports a failure that says nothing about the typo.
std::string CheckServerUrl(const std::string& url);
