/*
 * Passes build-test events to two process-wide sinks, StatusFeed for the status page and
 * AgentMetrics for the counts. The class keeps no state: FinalOutput asks the feed how much of the
 * output LiveOutput has already handed over.
 */
#include "core/cycle/view/JobFeed.h"

#include <algorithm>
#include <chrono>

#include "core/run/Framework.h"
#include "core/status/AgentMetrics.h"
#include "core/status/StatusFeed.h"

namespace {

// What the status page says of a result's delivery.
const char* DeliveryLabel(DeliveryOutcome outcome) {
    switch (outcome) {
        case DeliveryOutcome::Accepted:
            return "delivered";
        case DeliveryOutcome::Kept:
            return "kept";
        case DeliveryOutcome::Declined:
            return "declined";
        case DeliveryOutcome::Lost:
            return "lost";
    }
    return "lost";
}

}  // namespace

void JobFeed::TestStarted(const TestRun& test, int timeoutSeconds) {
    const Framework* framework = FrameworkForScript(test.script_path);
    // A script without a known framework is announced with an empty framework name.
    StatusFeed::Global().TestStarted(test.spec_id, test.spec_file,
                                     framework ? framework->displayName : std::string(),
                                     std::chrono::system_clock::now(), timeoutSeconds);
}

void JobFeed::LiveOutput(const OutputRange& lines) {
    // Asked first so that the lines are not made into a string while the feed is off.
    if (StatusFeed::Global().Enabled()) StatusFeed::Global().OutputLines(lines.Text());
}

void JobFeed::FinalOutput(const OutputRange& output, const OutputRange& errors) {
    StatusFeed& feed = StatusFeed::Global();
    if (!feed.Enabled()) return;
    // The lines the live preview had not passed on yet, and the last of the error output.
    OutputRange rest = output;
    // With 1000 bytes of output and a rest starting at 800, only the last 200 are sent; the min
    // keeps begin from passing the end.
    rest.begin = output.begin + std::min(output.Size(), feed.OutputRestFrom(output.Size()));
    feed.OutputLines(rest.Text());
    OutputRange lastErrors = errors;
    // Errors shorter than the window are sent whole, as the min keeps begin from falling before
    // their start.
    lastErrors.begin = errors.end - std::min(errors.Size(), StatusFeed::kOutputWindow);
    feed.OutputLines(lastErrors.Text());
}

void JobFeed::Finished(const JobResult& result) {
    // A negative duration is passed on as -1.0, otherwise milliseconds become seconds: 1500 gives
    // 1.5.
    AgentMetrics::Global().CountTest(result.outcome,
                                     result.durationMs >= 0 ? result.durationMs / 1000.0 : -1.0);
    StatusFeed::Global().TestResult(result.test.spec_id, result.test.spec_file,
                                    TestOutcomeLabel(result.outcome));
    if (result.submitted) StatusFeed::Global().Delivery(result.test.spec_id, DeliveryLabel(result.delivery));
}

void JobFeed::LeftTest(const ResultRow& row) { AgentMetrics::Global().CountTest(row.outcome, -1.0); }
