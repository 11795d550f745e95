// What the download window needs from the version document's download member, and the texts
// and places derived from it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

struct ReleaseInfo {
    std::string version;
    std::string releasePath;    // the member's "url" with the product host's own address removed
    std::string fileName;       // after the last '/' of the release path
    std::string fileUrl;        // the product host followed by the release path
    std::int64_t fileSize = 0;  // advertised size in bytes; 0 when not given
    std::string expectedMd5;    // empty when not given (and then nothing matches)
};

// Reads a download member: "version" and "url" must be strings, "file_size" (when present) a
// number and "md5_hash" (when present) a string; throws std::runtime_error otherwise.
ReleaseInfo ReadReleaseInfo(const nlohmann::json& member, const std::string& updateHost,
                            const std::string& productId);

// The update host without its scheme and trailing '/': "updates.tandrel.example".
std::string UpdateHostName(const std::string& updateHost);
// The update host without a trailing '/', scheme kept.
std::string UpdateHostBase(const std::string& updateHost);
// The product page shown to the user (<host>/tandrel) and the download page it leads to.
std::string ProductPageUrl(const std::string& updateHost);
std::string DownloadPageUrl(const std::string& updateHost);

// The advertised size in MB with one decimal, computed in single precision: "10.0".
std::string MegabytesText(std::int64_t fileSize);

// <resources>/upgrade when it can be created and written (a development or per-user install),
// else <configuration folder>/upgrade; the folder is created.
std::string ChooseUpgradeDir(const std::string& resourcesDir, const std::string& configDir);
std::string GetUpgradeDir();
