// Starting a build test's job: at hand-out (on the build thread) the snapshot the job works from,
// journalled before anything else, so that not even a kill before the job exists loses the test;
// then on the loop the job itself, with a fresh environment for the test's application.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/cycle/CycleState.h"
#include "core/job/TestJob.h"

class TestEnvironment;

class JobStarter {
  public:
    JobStarter(const JobJournal& journal, const TestEnvironment& environment, TestJob::Collaborators with,
               JobEvents& events)
        : m_journal(journal), m_environment(environment), m_with(with), m_events(events) {}

    // Build thread. `warning` says why the test could not be journalled, if so.
    JobSnapshot HandOut(const AgentSettings& settings, const BuildAssignment& build, int64_t specId,
                        const std::string& specFile, std::string& warning) const;
    // A handed-out test that never began: its record goes.
    void Drop(const JobSnapshot& snapshot) const;
    // Loop. The job of a handed-out test that is still the running one; none when a reset spoke
    // for the test meanwhile (its record goes then).
    std::unique_ptr<TestJob> Make(JobSnapshot snapshot, const CycleSnapshot& now, SlotToken slot) const;

  private:
    const JobJournal& m_journal;
    const TestEnvironment& m_environment;
    TestJob::Collaborators m_with;
    JobEvents& m_events;
};
