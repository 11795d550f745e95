#include "core/server/TandrelIntegration.h"

#include <wx/log.h>

#include <filesystem>
#include <limits>
#include <stdexcept>

#include "core/log/Console.h"
#include "core/log/LogText.h"
#include "core/server/HttpStatus.h"
#include "core/server/NetworkUtils.h"
#include "core/status/AgentMetrics.h"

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


void ReportParseFailure(BuildCheckResult& result, const std::string& message, const std::string& errorText) {
    if (!result.data.is_object()) result.data = json::object();
    result.data["error"] = errorText;
    result.ok = false;
    if (!IsSuccessStatus(result.status)) {
        // An error page, not a build answer gone wrong: what went wrong is the status, and
        // a complaint about JSON would send the reader looking in the wrong place.
        const std::string line = "[WARN] Build check: " + ServerAnsweredText(result.status);
        wxLogMessage("%s", wxString::FromUTF8(line));
        PrintOut(line + "\n");
        return;
    }
    wxLogMessage("%s", wxString::FromUTF8("[WARN] Error on parsing new build data: " + CutForLog(message)));
    PrintOut("[WARN] Error on parsing new build data" + CutForLog(message) + "\n");
}

// An id in full width. Never wrapped: a value the agent cannot hold is an error, so that a
// build 2^32 + 7 can never be taken for build 7.
int64_t ReadInt64(const json& value, const char* key) {
    if (value.is_number_unsigned()) {
        const auto raw = value.get<uint64_t>();
        if (raw > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw std::out_of_range(std::string(key) + " " + std::to_string(raw) + " is out of range");
        return static_cast<int64_t>(raw);
    }
    if (value.is_number_float()) {
        // Integers beyond 64 bits arrive as floating point; a fractional id is truncated.
        const double raw = value.get<double>();
        if (!(raw > -9223372036854775808.0 && raw < 9223372036854775808.0))
            throw std::out_of_range(std::string(key) + " " + value.dump() + " is out of range");
        return static_cast<int64_t>(raw);
    }
    return value.get<int64_t>();  // integers as they are; other types throw the library's type error
}

int32_t ReadInt32(const json& value, const char* key) {
    const int64_t wide = ReadInt64(value, key);
    if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max())
        throw std::out_of_range(std::string(key) + " " + std::to_string(wide) + " is out of range");
    return static_cast<int32_t>(wide);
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
        HttpGet(settings.url + "/parallel/building?ip_address=" + EncodeQueryValue(settings.name), settings.tls);
    AgentMetrics::Global().CountServerRequest("building", response.ok);
    if (!response.ok) {
        result.data = json::object({{"error", response.text}});
        result.answer = BuildCheckAnswer::Unreachable;
        result.error = response.text;
        return result;
    }
    return ReadBuildCheckAnswer(response.text, response.status);
}

namespace {

void Classify(BuildCheckResult& result) {
    if (result.ok) {
        result.answer = BuildCheckAnswer::Build;
        return;
    }
    if (result.data.is_object() && result.data.contains("error")) {
        const json& e = result.data["error"];
        result.error = e.is_string() ? e.get<std::string>() : e.dump();
        result.bare = e.is_string() && result.data.size() == 1;
    }
    if (result.error == "None" || result.error == "Idle")
        result.answer = BuildCheckAnswer::NoBuild;
    else if (result.error.find("Not Allowed") != std::string::npos)
        result.answer = BuildCheckAnswer::NotAllowed;
    else
        result.answer = BuildCheckAnswer::Unusable;
}

}  // namespace

BuildCheckResult ReadBuildCheckAnswer(const std::string& body, long status) {
    BuildCheckResult result;
    result.status = status;
    bool readable = false;
    try {
        result.data = json::parse(body.substr(0, MaxBuildAnswerBytes));
        if (!result.data.is_object()) {
            // An array or a bare value has no build in it; callers only handle objects.
            result.data = json();
            ReportParseFailure(result, "the answer is not a JSON object", "Unrecognizable format");
        } else {
            readable = true;
            result.ok = !result.data.contains("error");
        }
    } catch (const std::exception& e) {
        const std::string message = e.what();
        const bool notJson = message.find("json.exception.parse_error") != std::string::npos;
        ReportParseFailure(result, message, notJson ? "Unrecognizable format" : message);
    }
    Classify(result);
    // Only the words change: the answer stays unusable, and data keeps the described error.
    if (!readable && !IsSuccessStatus(status)) result.error = ServerAnsweredText(status);
    return result;
}

void ReadBuildAssignment(const json& data, BuildAssignment& build) {
    build.build_id = -1;
    build.build_id = ReadInt64(Member(data, "build_id"), "build_id");
    const std::string framework = Member(data, "test_syntax_framework").get<std::string>();
    build.test_syntax_framework = framework.empty() ? "RSpec" : framework;
    build.mode = Member(data, "mode").get<std::string>();
    build.app_name = Member(data, "app_name").get<std::string>();
    build.agent_work_dir = Member(data, "agent_work_dir").get<std::string>();
    build.ui_tests_dir = Member(data, "ui_tests_dir").get<std::string>();
    build.agents_count = ReadInt32(Member(data, "agents_count"), "agents_count");
    if (data.contains("load_repeat_times_within_test"))
        build.load_repeat_times_within_test =
            ReadInt32(data["load_repeat_times_within_test"], "load_repeat_times_within_test");
    if (data.contains("load_server_url")) build.load_server_url = data["load_server_url"].get<std::string>();
}

std::vector<std::string> GetNextTest(const std::string& url, const std::string& agentName, int64_t buildId,
                                     const std::function<void(const std::string& error)>& onFailure,
                                     const TlsSettings& tls) {
    const HttpResult response = HttpGet(url + "/parallel/builds/" + std::to_string(buildId) +
                                            "/next_test?ip_address=" + EncodeQueryValue(agentName),
                                        tls);
    AgentMetrics::Global().CountServerRequest("next_test", response.ok);
    if (!response.ok) {
        if (onFailure) onFailure(response.text);
        return {};
    }
    if (!IsSuccessStatus(response.status)) {
        // The body is still read as the answer (an error page is no test), but the reader of the
        // logs learns why no test came.
        const std::string line = "[WARN] Next test request: " + ServerAnsweredText(response.status);
        wxLogMessage("%s", wxString::FromUTF8(line));
        PrintOut(line + "\n");
    }
    return SplitNextTestAnswer(response.text);
}

std::string PostTestResult(const AgentSettings& settings, int64_t buildId, int64_t specId,
                           const std::string& specFile, const std::string& resultXml,
                           const std::string& zipPath) {
    const std::vector<FormField> fields = {
        {"spec_id", std::to_string(specId)}, {"spec_file", specFile},       {"result_xml", resultXml},
        {"ip_address", settings.name},       {"browser", settings.browser},
    };
    std::error_code ec;
    // symlink_status: a link at the zip's place would send whatever it points to.
    const bool haveZip = !zipPath.empty() && std::filesystem::is_regular_file(std::filesystem::symlink_status(zipPath, ec));
    const FormFile zip{"screenshot_zip", zipPath, "application/zip"};
    return PostMultipartForm(
        settings.url + "/parallel/builds/" + std::to_string(buildId) + "/report_test_result", fields,
        haveZip ? &zip : nullptr, settings.tls);
}
