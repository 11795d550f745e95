#include "core/delivery/ResultForm.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

int64_t WallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ResultForm MakeResultForm(const AgentSettings& settings, int64_t buildId, int64_t specId, const std::string& specFile,
                          const std::string& resultXml, const std::string& zipPath) {
    ResultForm form;
    form.url = settings.url + "/parallel/builds/" + std::to_string(buildId) + "/report_test_result";
    form.buildId = buildId;
    form.specId = specId;
    form.specFile = specFile;
    form.fields = {
        {"spec_id", std::to_string(specId)}, {"spec_file", specFile},       {"result_xml", resultXml},
        {"ip_address", settings.name},       {"browser", settings.browser},
    };
    std::error_code ec;
    if (!zipPath.empty() && std::filesystem::is_regular_file(std::filesystem::symlink_status(zipPath, ec))) {
        std::ifstream in(zipPath, std::ios::binary);
        if (in) {
            form.zipBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            form.hasZip = !in.bad();
            form.zipName = std::filesystem::path(zipPath).filename().string();
        }
    }
    form.createdMs = WallClockMs();
    return form;
}
