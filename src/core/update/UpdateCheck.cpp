/*
 * Fetches the version document, picks the member for this platform and compares its version with
 * the agent's own. The body is collected in memory, parsed, and then checked step by step, each
 * failed step throwing with a text fit for display. The whole document is returned as well, so the
 * download member can be read from it without a second request. Progress goes to the log, and the
 * first line to standard output too.
 */
#include "core/update/UpdateCheck.h"

#include <sys/utsname.h>
#include <wx/log.h>

#include <stdexcept>

#include "core/config/AgentConfig.h"
#include "core/log/Console.h"
#include "core/server/HttpStatus.h"
#include "core/update/CompareVersions.h"
#include "core/update/UpdateHost.h"

namespace {

// The text goes in as an argument, not as the format, so a '%' in an address or version is printed
// as it is.
void LogMessage(const std::string& text) { wxLogMessage("%s", wxString::FromUTF8(text)); }

}  // namespace

std::string CheckProductId() {
#if defined(__APPLE__)
    return "tandrel-agent-mac-x86";
#elif defined(_WIN32)
    return "tandrel-agent-win";
#elif defined(__x86_64__)
    return "tandrel-agent-linux-x86_64";
#elif defined(__aarch64__)
    return "tandrel-agent-linux-arm64";
#else
    // No release is built for other machines; name the machine so the service can tell.
    utsname machine{};
    // The struct starts zeroed, so the machine name is an empty text if uname() fails.
    uname(&machine);
    return std::string("tandrel-agent-linux-") + machine.machine;
#endif
}

// Differs from the check id on some platforms: Linux has one download member for all machines,
// while the check id names the machine.
std::string DownloadProductId() {
#if defined(__APPLE__)
    return "tandrel-agent-mac";
#elif defined(_WIN32)
    return "tandrel-agent-win";
#else
    return "tandrel-agent-linux";
#endif
}

std::string VersionEndpointUrl(const std::string& updateHost) {
    std::string host = updateHost;
    while (!host.empty() && host.back() == '/') host.pop_back();
    return host + "/api/version";
}

// Returns a reference into `document`, which must outlive its use; do not pass a temporary.
const nlohmann::json& VersionMember(const nlohmann::json& document, const std::string& productId) {
    if (!document.is_object()) throw std::runtime_error("the version document is not a JSON object");
    auto it = document.find(productId);
    if (it == document.end()) throw std::runtime_error("the version document has no \"" + productId + "\"");
    if (!it->is_object())
        throw std::runtime_error("\"" + productId + "\" in the version document is not an object");
    return *it;
}

std::string RequiredString(const nlohmann::json& member, const char* key, const std::string& productId) {
    auto it = member.find(key);
    if (it == member.end())
        throw std::runtime_error("\"" + productId + "\" in the version document has no \"" + key + "\"");
    if (!it->is_string())
        throw std::runtime_error("\"" + std::string(key) + "\" of \"" + productId + "\" is not a string");
    return it->get<std::string>();
}

UpdateCheckResult CheckUpdates(const std::string& endpointUrl, UpdateTransferLimits limits,
                               const std::atomic<bool>* cancel) {
    const std::string shown = ForDisplay(endpointUrl);
    const std::string checking = "[INFO] Checking updates on " + shown;
    LogMessage(checking);
    PrintOut(checking + "\n");

    limits.protocols = AllowedUpdateProtocols(endpointUrl);
    std::string body;
    UpdateTransfer transfer(endpointUrl, limits);
    const TransferOutcome outcome = transfer.Run(
        [&body](const char* data, size_t size, std::string*) {
            body.append(data, size);
            return true;
        },
        nullptr, cancel);
    // A type of its own lets callers tell cancelling from failure. It derives from
    // std::runtime_error, so its handler has to come before one for that type.
    if (outcome.end == TransferEnd::Cancelled) throw UpdateCheckCancelled();
    if (outcome.end != TransferEnd::Completed)
        throw std::runtime_error("no answer from " + shown + ": " + ForDisplay(DescribeTransferEnd(outcome, limits)));

    UpdateCheckResult result;
    try {
        // The HTTP status is looked at only if parsing fails; an error answer that is valid JSON
        // goes on to the member checks.
        result.document = nlohmann::json::parse(body);
    } catch (const nlohmann::json::parse_error& e) {
        // An error page is no version document either; its status says more than the parse.
        if (outcome.httpStatus >= 400)
            throw std::runtime_error(shown + " answered " + HttpStatusWords(outcome.httpStatus));
        if (body.empty()) throw std::runtime_error("no version document from " + shown + " (an empty answer)");
        throw std::runtime_error("the version document from " + shown + " is not JSON: " + e.what());
    }

    const std::string id = CheckProductId();
    const nlohmann::json& member = VersionMember(result.document, id);
    result.latest = RequiredString(member, "version", id);
    LogMessage("[INFO] Latest Version " + result.latest);
    // Called for its check alone: a member without a "url" string fails here instead of being
    // reported as a release.
    RequiredString(member, "url", id);

    // The agent's version goes first, so a negative result means the service has the newer one:
    // 2.3.1 against 2.4.0 gives -1.
    result.newer = CompareVersions(AgentVersion, result.latest) < 0;
    LogMessage(result.newer ? "[INFO] Found a new version!" : "[INFO] You have latest");
    return result;
}
