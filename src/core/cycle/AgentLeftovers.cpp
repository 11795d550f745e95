#include "core/cycle/AgentLeftovers.h"

#include "core/job/JournalRecovery.h"
#include "core/run/process/AdoptedProcesses.h"
#include "core/run/TestRunner.h"

void AgentLeftovers::Handle(const Needs& needs, const AgentSettings& settings) {
    // Whatever a test starts stays the agent's descendant, even outside the test's group.
    BecomeChildSubreaper();
    TestRunner::EndOrphanedGroup(needs.groupRecordPath, settings.kill_grace, needs.runListener);
    JournalRecovery recovery(needs.journal, needs.sender, {needs.log, needs.row});
    recovery.SpeakForDeadAgents(settings);
}
