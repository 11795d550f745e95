// One test's result report as a self-contained value: everything the POST needs, so that it can
// be sent later, from another thread or after a restart, without the results folder it came from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/config/AgentConfig.h"
#include "core/delivery/HeldZip.h"
#include "core/server/NetworkUtils.h"

// The clocks a result's age is told by, read at one moment. Within one boot the boot clock
// (CLOCK_BOOTTIME: never stepped, and counting the time the machine slept) says how long a result
// has waited whatever happened to the wall clock; across a reboot only the wall clock is left.
struct ResultClocks {
    int64_t wallMs = 0;   // milliseconds since the epoch
    std::string bootId;   // /proc/sys/kernel/random/boot_id; empty when unknown
    int64_t bootMs = -1;  // CLOCK_BOOTTIME milliseconds; -1 when unknown
};

// The machine's clocks now.
ResultClocks ReadResultClocks();
// How long something created at `created` has waited at `now`: by the boot clock when both
// readings come from the same boot, else by the wall clock; never negative.
int64_t ResultAgeMs(const ResultClocks& created, const ResultClocks& now);

struct ResultForm {
    std::string url;  // the full report URL
    int64_t buildId = 0;
    int64_t specId = 0;
    std::string specFile;
    std::vector<FormField> fields;  // spec_id, spec_file, result_xml, ip_address, browser
    std::string zipName;                // the file part's filename
    std::shared_ptr<const HeldZip> zip;  // null: no file part
    std::string zipProblem;             // why a zip that was asked for does not go along
    int64_t createdMs = 0;              // wall clock, ms since the epoch: for people and file names
    std::string createdBootId;          // with createdBootMs, what the result's age is told by
    int64_t createdBootMs = -1;

    ResultClocks Created() const { return {createdMs, createdBootId, createdBootMs}; }
    void SetCreated(const ResultClocks& clocks) {
        createdMs = clocks.wallMs;
        createdBootId = clocks.bootId;
        createdBootMs = clocks.bootMs;
    }

    bool HasZip() const { return zip != nullptr; }
};

// The report of one test as the server protocol has it. The zip goes along only when zipPath names
// an existing regular file; it is opened now and held open, so the clean-up of the results folder
// or the next test's zip cannot change what this result carries. Its bytes are never read here.
ResultForm MakeResultForm(const AgentSettings& settings, int64_t buildId, int64_t specId, const std::string& specFile,
                          const std::string& resultXml, const std::string& zipPath);

int64_t WallClockMs();
