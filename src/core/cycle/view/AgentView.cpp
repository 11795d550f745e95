/*
 * Sorts a test's row by outcome: a pass or fail goes to AddStatsRow, the others to
 * AddEndedStatsRow with a translated reason.
 */
#include "core/cycle/view/AgentView.h"

#include <wx/intl.h>

void AgentView::AddResultRow(const ResultRow& row) {
    switch (row.outcome) {
        case TestOutcome::Pass:
        case TestOutcome::Fail:
            AddStatsRow(row.when, row.specFile, row.tests, row.failed, row.outcome == TestOutcome::Pass, row.duration);
            return;
        // The default AddEndedStatsRow drops the reason and adds a failed row, so a view must
        // override it to show these words.
        case TestOutcome::TimeLimit:
            AddEndedStatsRow(row.when, row.specFile, row.tests, row.failed, row.duration, _("Time limit").utf8_string());
            return;
        case TestOutcome::Stopped:
            AddEndedStatsRow(row.when, row.specFile, row.tests, row.failed, row.duration, _("Stopped").utf8_string());
            return;
        case TestOutcome::LoadError:
            AddEndedStatsRow(row.when, row.specFile, row.tests, row.failed, row.duration, _("Load error").utf8_string());
            return;
    }
}
