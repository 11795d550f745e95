#include "core/delivery/ResultForm.h"

#include <sys/stat.h>

#include <chrono>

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
    struct stat st;
    if (!zipPath.empty() && lstat(zipPath.c_str(), &st) == 0) {
        std::string error;
        form.zip = HeldZip::Open(zipPath, &error);
        if (form.zip)
            form.zipName = zipPath.substr(zipPath.find_last_of('/') + 1);
        else
            form.zipProblem = error;
    }
    form.createdMs = WallClockMs();
    return form;
}
