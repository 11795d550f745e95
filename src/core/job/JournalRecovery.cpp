/*
 * Turns the records of dead agents into results for the servers that wait for them.
 * SpeakForDeadAgents takes the records from the journal and the forms already in the outbox, then
 * ends each record's leftover process group and looks for a matching form. A match only clears the
 * record; otherwise a load error is built, persisted, submitted and shown as a row. The journal
 * and the sender are held by reference and must outlive this object.
 */
#include "core/job/JournalRecovery.h"

#include <wx/datetime.h>

#include <algorithm>
#include <vector>

#include "core/delivery/ResultForm.h"
#include "core/delivery/ResultSender.h"
#include "core/log/LogText.h"
#include "core/results/JUnitResult.h"
#include "core/run/TestRunner.h"
#include "core/server/ServerOrigin.h"

namespace {

// Whole seconds are enough here: 1700000000999 ms becomes 1700000000 s, the fraction being
// dropped.
std::string LocalTime(int64_t wallMs) {
    return wxDateTime(static_cast<time_t>(wallMs / 1000)).FormatISOCombined(' ').utf8_string();
}

}  // namespace

JournalRecovery::JournalRecovery(const JobJournal& journal, ResultSender& sender, Listener listener)
    : m_journal(journal), m_sender(sender), m_listener(std::move(listener)) {}

std::string JournalRecovery::Reason(const JobRecord& record) {
    return "the agent stopped while this test was running (started " + LocalTime(record.startedWallMs) +
           "); no result was read";
}

int JournalRecovery::SpeakForDeadAgents(const AgentSettings& settings) {
    const std::vector<JobJournal::Left> left =
        m_journal.RecordsOfDeadAgents([this](const std::string& text) { m_listener.log("WARN", text); });
    if (left.empty()) return 0;
    // What waits in the outbox already: a result read before the agent died.
    std::vector<ResultForm> kept;
    for (const std::string& path : m_sender.Box().List()) {
        ResultForm form;
        // A form that fails to load is not counted as waiting, so its test gets a load error
        // instead.
        if (m_sender.Box().Load(path, form, nullptr)) kept.push_back(std::move(form));
    }
    int submitted = 0;
    for (const JobJournal::Left& entry : left) {
        const JobRecord& record = entry.record;
        const std::string spec = CutForLog(record.specFile) + " (build #" + std::to_string(record.buildId) + ")";
        // Group 0 means the test had not started, so there is nothing to end. This comes before
        // the outbox check, so leftovers are ended even when a result is waiting.
        if (record.testGroup > 0 &&
            TestRunner::EndRecordedGroup(record.testGroup, record.groupLeaderStart, settings.kill_grace))
            m_listener.log("WARN", "Ending test processes (group " + std::to_string(record.testGroup) +
                                       ") left running by an earlier agent");
        // Ids alone do not identify a test: two servers can both have build 7, spec 3. Comparing
        // origins keeps one server's result from standing in for the other's.
        const std::string origin = UrlOrigin(record.serverUrl);
        const bool waiting = std::any_of(kept.begin(), kept.end(), [&](const ResultForm& form) {
            return form.buildId == record.buildId && form.specId == record.specId && UrlOrigin(form.url) == origin;
        });
        if (waiting) {
            m_listener.log("INFO", "The result of " + spec + ", read before the agent stopped, waits in the outbox");
            m_journal.Remove(entry.path);
            continue;
        }
        // Posted where the test came from, under the name it was handed out to.
        AgentSettings handedOutBy = settings;
        handedOutBy.url = record.serverUrl;
        handedOutBy.name = record.agentName;
        handedOutBy.browser = record.browser;
        const std::string reason = Reason(record);
        ResultForm form = MakeResultForm(handedOutBy, record.buildId, record.specId, record.specFile,
                                         LoadErrorDocument(reason), "");
        // Persist comes before Remove: if the agent dies between the two, the next start finds the
        // form in the outbox and only clears the record, posting no second load error.
        ResultSender::Persisted persisted = m_sender.Persist(form);
        // In the outbox, the load error is safe: the record has done its work. Otherwise the
        // record stays, and the next start tries again.
        if (!persisted.path.empty()) m_journal.Remove(entry.path);
        // Submitted even when persisting failed. The form is moved away here, so the row below is
        // built from the record.
        m_sender.Submit(std::move(form), std::move(persisted));
        ++submitted;
        m_listener.log("WARN", "Load error posted for " + spec + ": " + reason);
        ResultRow row;
        row.when = wxDateTime::Now().FormatISOCombined(' ').utf8_string();
        row.specFile = record.specFile;
        row.outcome = TestOutcome::LoadError;
        row.reason = reason;
        m_listener.row(row);
    }
    return submitted;
}
