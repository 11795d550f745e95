// Asking the version service which release is current.
#pragma once

#include <atomic>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "core/update/UpdateTransfer.h"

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

// Thrown by CheckUpdates when it was cancelled.
struct UpdateCheckCancelled : std::runtime_error {
    UpdateCheckCancelled() : std::runtime_error("cancelled") {}
};

// Fetches and reads the version document (activity-log and standard-output lines included,
// credentials in the URL masked). Throws (std::exception) on any failure, its text giving the
// reason: no answer (and why), an HTTP error, not JSON, a missing member or key, a value of the
// wrong type, a version part that is not a number. Redirects, protocols, size and time are
// bounded by `limits`, whose protocols follow the endpoint's scheme (http only for an http host).
// Blocks: the window calls it on a worker thread.
UpdateCheckResult CheckUpdates(const std::string& endpointUrl,
                               UpdateTransferLimits limits = UpdateTransferLimits::ForCheck(),
                               const std::atomic<bool>* cancel = nullptr);

// The document's member under a product id, which must be an object; throws otherwise.
const nlohmann::json& VersionMember(const nlohmann::json& document, const std::string& productId);
// A string value of a member; throws when it is missing or not a string.
std::string RequiredString(const nlohmann::json& member, const char* key, const std::string& productId);
