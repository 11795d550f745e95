// Asking the version service which release is current.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// The product ids of this platform in the version document: the member compared against the
// agent's version, and the member that describes the file to download.
std::string CheckProductId();
std::string DownloadProductId();

// <host>/api/version; the host holds the scheme (and port), a trailing '/' is dropped.
std::string VersionEndpointUrl(const std::string& updateHost);

struct UpdateCheckResult {
    bool newer = false;       // the service offers a newer version than AgentVersion
    std::string latest;       // the version under the check id
    nlohmann::json document;  // the whole version document
};

// Fetches and reads the version document (activity-log and standard-output lines included).
// Throws (std::exception) on any failure: no answer, not JSON, a missing member or key, a value
// of the wrong type, a version part that is not a number.
UpdateCheckResult CheckUpdates(const std::string& endpointUrl);

// The document's member under a product id, which must be an object; throws otherwise.
const nlohmann::json& VersionMember(const nlohmann::json& document, const std::string& productId);
// A string value of a member; throws when it is missing or not a string.
std::string RequiredString(const nlohmann::json& member, const char* key, const std::string& productId);
