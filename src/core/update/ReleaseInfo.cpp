/*
 * Turns a download member of the version document into the fields a download needs, and derives
 * the page addresses, size text and upgrade folder. The member's URL is first cut down to a path
 * by removing the product host's address, then joined to the configured host again. The file name
 * comes from that same path. Wrong types are thrown as errors naming the product.
 */
#include "core/update/ReleaseInfo.h"

#include <unistd.h>

#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "core/config/AppPaths.h"
#include "core/update/UpdateCheck.h"
#include "core/update/UpdateHost.h"

namespace {

// The search resumes at the same place because the text closes up after an erase. An empty `what`
// would be found there forever, hence the early return.
void RemoveAll(std::string& text, const std::string& what) {
    if (what.empty()) return;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
}

std::int64_t ReadFileSize(const nlohmann::json& value, const std::string& productId) {
    if (!value.is_number())
        throw std::runtime_error("\"file_size\" of \"" + productId + "\" is not a number");
    // The JSON library stores parsed whole numbers from zero up as unsigned, so this is the usual
    // case; values above the signed maximum are clamped to it.
    if (value.is_number_unsigned()) {
        const auto size = value.get<std::uint64_t>();
        return size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(size);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    const double size = value.get<double>();
    // Converting a double outside the target's range is undefined, so 1e20 becomes 0, the same as
    // no size given. Written as a negation, the test rejects NaN too.
    if (!(size > -9.0e18 && size < 9.0e18)) return 0;
    return static_cast<std::int64_t>(size);
}

bool IsWritableDirectory(const std::string& path) {
    // Creating a file in a folder needs both write and search permission.
    return DirectoryExists(path) && access(path.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

std::string UpdateHostBase(const std::string& updateHost) {
    std::string base = updateHost;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string UpdateHostName(const std::string& updateHost) {
    std::string name = UpdateHostBase(updateHost);
    const size_t scheme = name.find("://");
    if (scheme != std::string::npos) name.erase(0, scheme + 3);
    return name;
}

std::string ProductPageUrl(const std::string& updateHost) { return UpdateHostBase(updateHost) + "/tandrel"; }

std::string DownloadPageUrl(const std::string& updateHost) {
    return UpdateHostBase(updateHost) + "/tandrel/download";
}

ReleaseInfo ReadReleaseInfo(const nlohmann::json& member, const std::string& updateHost,
                            const std::string& productId) {
    if (!member.is_object())
        throw std::runtime_error("\"" + productId + "\" in the version document is not an object");
    ReleaseInfo info;
    info.version = RequiredString(member, "version", productId);
    const std::string url = RequiredString(member, "url", productId);
    if (auto it = member.find("file_size"); it != member.end()) info.fileSize = ReadFileSize(*it, productId);
    if (auto it = member.find("md5_hash"); it != member.end()) {
        if (!it->is_string())
            throw std::runtime_error("\"md5_hash\" of \"" + productId + "\" is not a string");
        info.expectedMd5 = it->get<std::string>();
    }

    const std::string host = UpdateHostName(updateHost);
    // The document names the host without the user name and password the agent may use for it.
    const std::string bareHost = UpdateHostName(WithoutCredentials(updateHost));
    info.releasePath = url;
    for (const std::string& name : {host, bareHost}) {
        if (name.empty()) continue;
        RemoveAll(info.releasePath, "http://" + name);
        RemoveAll(info.releasePath, "https://" + name);
    }
    // "/files/agent.deb" gives "agent.deb". Cutting at the last '/' leaves no separator in the
    // name; a path ending in '/' gives an empty name and takes the fallback below.
    const size_t slash = info.releasePath.find_last_of('/');
    info.fileName = slash == std::string::npos ? info.releasePath : info.releasePath.substr(slash + 1);
    // The file lands in the upgrade folder under this name: never the folder itself or its parent.
    if (info.fileName.empty() || info.fileName == "." || info.fileName == "..")
        info.fileName = "tandrel-agent-update";
    // Joined with exactly one '/', so that the file always comes from the product host: a path
    // such as "@other.example/x" must not turn the host into a user name of another host.
    const std::string path = (!info.releasePath.empty() && info.releasePath.front() == '/')
                                 ? info.releasePath
                                 : "/" + info.releasePath;
    info.fileUrl = UpdateHostBase(updateHost) + path;
    return info;
}

std::string MegabytesText(std::int64_t fileSize) {
    // 1572864 bytes are 1.5 of these units of 1024 * 1024 bytes.
    const float megabytes = static_cast<float>(fileSize) / 1048576.0f;
    // The classic locale: the figure keeps its '.' whatever language the window shows.
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << std::setprecision(1) << megabytes;
    return text.str();
}

std::string ChooseUpgradeDir(const std::string& resourcesDir, const std::string& configDir) {
    std::string dir = resourcesDir + "/upgrade";
    MakeDirectory(dir, 0777);
    // The folder's actual state decides, not whether it was created just now, so one left from an
    // earlier run is accepted too.
    if (IsWritableDirectory(dir)) return dir;
    dir = configDir + "/upgrade";
    MakeDirectory(dir, 0777);
    // Returned without the writability test, so a caller finds out when it creates a file there.
    return dir;
}

std::string GetUpgradeDir() { return ChooseUpgradeDir(GetResourcesDir(), GetConfigDir()); }
