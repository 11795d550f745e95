#include "core/server/TandrelIntegration.h"

#include <wx/log.h>

#include <filesystem>
#include <limits>
#include <stdexcept>

#include "core/log/Console.h"
#include "core/server/NetworkUtils.h"

using nlohmann::json;

namespace {

// Longer build answers are cut here; a cut object no longer parses, which is the point:
// the server never sends a build that large.
constexpr size_t MaxBuildAnswerBytes = 1024;

// An absent key reads as null, so reading it fails with the same type error as a wrong type.
const json& Member(const json& data, const char* key) {
    static const json null;
    auto it = data.find(key);
    return it == data.end() ? null : *it;
}

// get<int32_t> converts any number unchecked: a double beyond the range is undefined behaviour
// and a large integer wraps, so a build id of 4294967303 would read as 7. Out of range throws,
// like the other unreadable numbers of the answer; anything else converts as before.
int32_t Int32Member(const json& data, const char* key) {
    const json& value = Member(data, key);
    bool inRange = true;
    if (value.is_number_unsigned())
        inRange = value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    else if (value.is_number_integer())
        inRange = value.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                  value.get<int64_t>() <= std::numeric_limits<int32_t>::max();
    else if (value.is_number_float())
        inRange = value.get<double>() > std::numeric_limits<int32_t>::min() - 1.0 &&
                  value.get<double>() < std::numeric_limits<int32_t>::max() + 1.0;
    if (!inRange) throw std::out_of_range(std::string(key) + " is out of range: " + value.dump());
    return value.get<int32_t>();
}

void ReportParseFailure(BuildCheckResult& result, const std::string& message, const std::string& errorText) {
    wxLogMessage("%s", wxString::FromUTF8("[WARN] Error on parsing new build data: " + message));
    if (!result.data.is_object()) result.data = json::object();
    result.data["error"] = errorText;
    PrintOut("[WARN] Error on parsing new build data" + message + "\n");
    result.ok = false;
}

}  // namespace

std::string EncodeQueryValue(const std::string& value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::vector<std::string> SplitNextTestAnswer(const std::string& body) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t bar = body.find('|', start);
        if (bar == std::string::npos) {
            pieces.push_back(body.substr(start));
            return pieces;
        }
        pieces.push_back(body.substr(start, bar - start));
        start = bar + 1;
    }
}

BuildCheckResult CheckNewBuild(const AgentSettings& settings) {
    BuildCheckResult result;
    const HttpResult response =
        HttpGet(settings.url + "/parallel/building?ip_address=" + EncodeQueryValue(settings.name));
    if (!response.ok) {
        result.data = json::object({{"error", response.text}});
        return result;
    }
    return ReadBuildCheckAnswer(response.text);
}

BuildCheckResult ReadBuildCheckAnswer(const std::string& body) {
    BuildCheckResult result;
    try {
        result.data = json::parse(body.substr(0, MaxBuildAnswerBytes));
        if (!result.data.is_object()) {
            // An array or a bare value has no build in it; callers only handle objects.
            result.data = json();
            ReportParseFailure(result, "the answer is not a JSON object", "Unrecognizable format");
            return result;
        }
        result.ok = !result.data.contains("error");
    } catch (const std::exception& e) {
        const std::string message = e.what();
        const bool notJson = message.find("json.exception.parse_error") != std::string::npos;
        ReportParseFailure(result, message, notJson ? "Unrecognizable format" : message);
    }
    return result;
}

void ReadBuildAssignment(const json& data, BuildAssignment& build) {
    build.build_id = -1;
    build.build_id = Int32Member(data, "build_id");
    const std::string framework = Member(data, "test_syntax_framework").get<std::string>();
    build.test_syntax_framework = framework.empty() ? "RSpec" : framework;
    build.mode = Member(data, "mode").get<std::string>();
    build.app_name = Member(data, "app_name").get<std::string>();
    build.agent_work_dir = Member(data, "agent_work_dir").get<std::string>();
    build.ui_tests_dir = Member(data, "ui_tests_dir").get<std::string>();
    build.agents_count = Int32Member(data, "agents_count");
    if (data.contains("load_repeat_times_within_test"))
        build.load_repeat_times_within_test = Int32Member(data, "load_repeat_times_within_test");
    if (data.contains("load_server_url")) build.load_server_url = data["load_server_url"].get<std::string>();
}

std::vector<std::string> GetNextTest(const std::string& url, const std::string& agentName, int buildId,
                                     const std::function<void(const std::string& error)>& onFailure) {
    const HttpResult response = HttpGet(url + "/parallel/builds/" + std::to_string(buildId) +
                                        "/next_test?ip_address=" + EncodeQueryValue(agentName));
    if (!response.ok) {
        if (onFailure) onFailure(response.text);
        return {};
    }
    return SplitNextTestAnswer(response.text);
}

std::string PostTestResult(const AgentSettings& settings, int buildId, int specId,
                           const std::string& specFile, const std::string& resultXml,
                           const std::string& zipPath) {
    const std::vector<FormField> fields = {
        {"spec_id", std::to_string(specId)}, {"spec_file", specFile},       {"result_xml", resultXml},
        {"ip_address", settings.name},       {"browser", settings.browser},
    };
    std::error_code ec;
    const bool haveZip = !zipPath.empty() && std::filesystem::is_regular_file(zipPath, ec);
    const FormFile zip{"screenshot_zip", zipPath, "application/zip"};
    return PostMultipartForm(
        settings.url + "/parallel/builds/" + std::to_string(buildId) + "/report_test_result", fields,
        haveZip ? &zip : nullptr);
}
