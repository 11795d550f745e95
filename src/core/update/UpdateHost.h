// The configured update host (<update_host>): whether one is configured at all, which protocols
// its transfers may use, and how it is shown to people.
#pragma once

#include <string>

// True for the default host, which names no real service (a fresh install has no update service):
// the agent says so instead of trying to reach it.
bool IsUnconfiguredUpdateHost(const std::string& updateHost);

// The reason given when no update service is configured; names the file and the element to add.
std::string NoUpdateServiceText(const std::string& configFilePath);

// The protocols the update check and download may use, for CURLOPT_PROTOCOLS_STR and
// CURLOPT_REDIR_PROTOCOLS_STR: "https", or "http,https" when the configured host (or the URL
// derived from it) itself uses http.
std::string AllowedUpdateProtocols(const std::string& configuredUrl);

// The text with user name and password of every URL in it masked ("https://***@host").
std::string ForDisplay(const std::string& text);

// The URL without its user name and password: what a browser is sent to.
std::string WithoutCredentials(const std::string& url);
