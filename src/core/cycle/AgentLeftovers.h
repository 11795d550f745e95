// What a dead agent of this configuration left, taken care of before the first poll: a test group
// that an agent of an earlier version recorded is ended (a test left running would write its
// result into the shared results folder, where the next test's completion would take it), and
// every test a dead agent had been handed gets exactly one result at the server that handed it
// out. From here on the agent also adopts whatever its own tests leave outside their group.
#pragma once

#include <functional>
#include <string>

#include "core/config/AgentConfig.h"
#include "core/results/ResultReporter.h"
#include "core/run/process/ChildProcessClient.h"

class JobJournal;
class ResultSender;

class AgentLeftovers {
  public:
    struct Needs {
        std::string groupRecordPath;  // the earlier version's record of its test group
        const JobJournal& journal;
        ResultSender& sender;
        RunListener& runListener;
        std::function<void(const std::string& level, const std::string& text)> log;
        // One row per test spoken for.
        std::function<void(const ResultRow& row)> row;
    };

    static void Handle(const Needs& needs, const AgentSettings& settings);
};
