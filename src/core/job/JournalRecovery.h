// At start-up, before the first build check: the tests a dead agent of this configuration had
// been handed and never saw to safety. Each one's leftover process group is ended, and the server
// that handed it out gets exactly one result for it through the sender (and so the outbox): the
// real one if it had been read (it waits in the outbox then), else a load error saying the agent
// stopped while the test was running.
#pragma once

#include <functional>
#include <string>

#include "core/config/AgentConfig.h"
#include "core/job/JobJournal.h"
#include "core/results/TestOutcome.h"

class ResultSender;

class JournalRecovery {
  public:
    struct Listener {
        std::function<void(const std::string& level, const std::string& text)> log;
        // One row per test spoken for with a load error.
        std::function<void(const ResultRow& row)> row;
    };

    JournalRecovery(const JobJournal& journal, ResultSender& sender, Listener listener);
    // `settings`: the current ones, for what a record does not hold (TLS, limits).
    // Returns how many load errors were submitted.
    int SpeakForDeadAgents(const AgentSettings& settings);

    // The load-error text for a record: "the agent stopped while this test was running (started
    // <local time>); no result was read".
    static std::string Reason(const JobRecord& record);

  private:
    const JobJournal& m_journal;
    ResultSender& m_sender;
    Listener m_listener;
};
