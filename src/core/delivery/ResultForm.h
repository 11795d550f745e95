// One test's result report as a self-contained value: everything the POST needs, so that it can
// be sent later, from another thread or after a restart, without the results folder it came from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config/AgentConfig.h"
#include "core/server/NetworkUtils.h"

struct ResultForm {
    std::string url;  // the full report URL
    int64_t buildId = 0;
    int64_t specId = 0;
    std::string specFile;
    std::vector<FormField> fields;  // spec_id, spec_file, result_xml, ip_address, browser
    bool hasZip = false;
    std::string zipName;  // the file part's filename
    std::string zipBytes;
    int64_t createdMs = 0;  // wall clock, milliseconds since the epoch
};

// The report of one test as the server protocol has it. The zip goes along only when zipPath names
// an existing regular file; its bytes are read now, because the results folder is cleaned before
// a later resend.
ResultForm MakeResultForm(const AgentSettings& settings, int64_t buildId, int64_t specId, const std::string& specFile,
                          const std::string& resultXml, const std::string& zipPath);

int64_t WallClockMs();
