/*
 * Hands a test's snapshot from the journal to its job: Make builds the job only while the cycle
 * still executes the same spec of the same build, and otherwise drops the journal record.
 */
#include "core/cycle/jobs/JobStarter.h"

#include "core/cycle/jobs/TestEnvironment.h"

JobSnapshot JobStarter::HandOut(const AgentSettings& settings, const BuildAssignment& build, int64_t specId,
                                const std::string& specFile, std::string& warning) const {
    return TestJob::HandOut(settings, build, specId, specFile, m_journal, warning);
}

void JobStarter::Drop(const JobSnapshot& snapshot) const { m_journal.Remove(snapshot.journalPath); }

std::unique_ptr<TestJob> JobStarter::Make(JobSnapshot snapshot, const CycleSnapshot& now,
                                          SlotToken slot) const {
    if (now.state != AgentState::Executing || now.test.spec_id != snapshot.test.spec_id ||
        now.test.build_id != snapshot.test.build_id) {
        Drop(snapshot);
        return nullptr;
    }
    // A fresh environment for the application of the test about to run.
    snapshot.env = m_environment.For(snapshot.build.app_name, snapshot.build, snapshot.settings);
    // The snapshot is moved last, since its environment is built from its own build and settings;
    // job and slot then belong to the caller.
    return std::make_unique<TestJob>(std::move(snapshot), std::move(slot), m_with, m_events);
}
