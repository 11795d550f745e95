/*
 * Builds the report form of one test and tells how long it has waited. MakeResultForm fills in the
 * address and fields, opens the zip and stamps the form with ReadResultClocks; ResultAgeMs later
 * compares such a stamp with a fresh reading.
 */
#include "core/delivery/ResultForm.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>

int64_t WallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

std::string BootId() {
    // The same for the whole boot: read once.
    static const std::string id = [] {
        // If the file cannot be read the id stays empty, and ResultAgeMs then uses the wall clock.
        std::ifstream file("/proc/sys/kernel/random/boot_id");
        std::string text;
        std::getline(file, text);
        return text;
    }();
    return id;
}

}  // namespace

ResultClocks ReadResultClocks() {
    ResultClocks now;
    now.wallMs = WallClockMs();
    timespec boot{};
    if (clock_gettime(CLOCK_BOOTTIME, &boot) == 0) {
        now.bootMs = static_cast<int64_t>(boot.tv_sec) * 1000 + boot.tv_nsec / 1000000;
        now.bootId = BootId();
    }
    return now;
}

int64_t ResultAgeMs(const ResultClocks& created, const ResultClocks& now) {
    const bool sameBoot =
        !created.bootId.empty() && created.bootId == now.bootId && created.bootMs >= 0 && now.bootMs >= 0;
    // In one boot, 5000 and 65000 give 60000 whatever the wall clock did. A wall clock set back
    // would give a negative age, which becomes 0.
    return std::max<int64_t>(0, sameBoot ? now.bootMs - created.bootMs : now.wallMs - created.wallMs);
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
    // A path with nothing there means no zip and no complaint; something there that cannot be
    // opened as a regular file leaves its reason in zipProblem.
    if (!zipPath.empty() && lstat(zipPath.c_str(), &st) == 0) {
        std::string error;
        form.zip = HeldZip::Open(zipPath, &error);
        if (form.zip)
            form.zipName = zipPath.substr(zipPath.find_last_of('/') + 1);
        else
            form.zipProblem = error;
    }
    form.SetCreated(ReadResultClocks());
    return form;
}
