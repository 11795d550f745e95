/*
 * Measures the time an agent adds around tests that do almost nothing. It first writes scripts
 * that stamp their own start and exit, then, after a run, joins those stamp files with the stamped
 * server requests by spec id, and finally prints the resulting lists as figures. Times between a
 * script and the server use the realtime clock, which both processes share; times between two
 * requests use the steady clock. All lists are in milliseconds.
 */
#include "OverheadAnalysis.h"

#include <map>
#include <tuple>

#include "FakeBuildServer.h"

namespace bench {

std::vector<std::string> WriteTrivialTests(const std::string& checkout, const std::string& stampsDir,
                                           int count) {
    MakeDir(checkout + "/spec");
    MakeDir(stampsDir);
    std::vector<std::string> specFiles;
    for (int i = 0; i < count; ++i) {
        const std::string spec = "test_" + std::to_string(i) + ".py";
        specFiles.push_back(spec);
        // The start stamp comes first and the exit stamp last, so the JUnit file is written within
        // the measured run. The stamp file is named by spec id, 100 for the first test, as
        // ScenarioWithBuild numbers them.
        WriteFile(checkout + "/spec/" + spec, ScriptStartStamp() + "echo '" + spec + " 1 passed'\n" +
                                                  "printf '%s' '" + PassingJUnit() + "' > \"$OUT\"\n" +
                                                  ScriptExitStamp(stampsDir + "/" + std::to_string(100 + i)));
    }
    return specFiles;
}

OverheadFigures AnalyseOverhead(const std::vector<RequestClock::Stamp>& stamps, const std::string& stampsDir,
                                double intervalMs) {
    // In microseconds of the realtime clock; -1 means the event was not seen, and figures that
    // need it skip the test.
    struct TestTimes {
        int64_t handedOutUs = -1, startUs = -1, exitUs = -1, reportUs = -1;
    };
    std::map<std::string, TestTimes> times;
    std::vector<size_t> okReports, nextTests;
    for (size_t k = 0; k < stamps.size(); ++k) {
        const nlohmann::json& request = stamps[k].request;
        const std::string endpoint = request.value("endpoint", "");
        const std::string answer = AnswerContent(request);
        if (endpoint == FakeBuildServer::NextTest) {
            nextTests.push_back(k);
            // The spec id follows the last bar: an answer ending in "|101" gives the key "101".
            // "Invalid|nil" has a bar too but hands out no test, though its request still counts
            // in nextTests.
            const size_t bar = answer.rfind('|');
            if (bar != std::string::npos && answer != "Invalid|nil")
                times[answer.substr(bar + 1)].handedOutUs = stamps[k].realtimeUs;
        } else if (endpoint == FakeBuildServer::Report && answer == "OK") {
            okReports.push_back(k);
            TestTimes& t = times[PartContent(request, "spec_id")];
            // Only the first accepted report of a test sets its time; a repeated one would
            // lengthen the measured delay.
            if (t.reportUs < 0) t.reportUs = stamps[k].realtimeUs;
        }
    }

    OverheadFigures figures;
    for (auto& [specId, t] : times) {
        std::tie(t.startUs, t.exitUs) = ReadStamps(stampsDir + "/" + specId);
        if (t.reportUs > 0) ++figures.reported;
        // An exit at 5000000 and a report at 5012500 give 12.5 ms.
        if (t.exitUs > 0 && t.reportUs > 0) figures.exitToReport.push_back((t.reportUs - t.exitUs) / 1000.0);
        if (t.startUs > 0 && t.handedOutUs > 0)
            figures.answerToStart.push_back((t.startUs - t.handedOutUs) / 1000.0);
        if (t.startUs > 0 && t.exitUs > 0) figures.runTimes.push_back((t.exitUs - t.startUs) / 1000.0);
    }
    // Pairs each accepted report with the first next-test request after it in recorded order; a
    // report with none after it adds nothing.
    for (size_t ok : okReports)
        for (size_t next : nextTests)
            if (next > ok) {
                figures.okToNext.push_back((stamps[next].steadyUs - stamps[ok].steadyUs) / 1000.0);
                break;
            }
    // With an interval of 1000 ms, requests 1004.2 ms apart give an excess of 4.2; fewer than two
    // requests give an empty list.
    for (size_t i = 1; i < nextTests.size(); ++i)
        figures.periodExcess.push_back(
            (stamps[nextTests[i]].steadyUs - stamps[nextTests[i - 1]].steadyUs) / 1000.0 - intervalMs);
    return figures;
}

void PrintOverhead(const std::string& prefix, const OverheadFigures& f, double intervalMs) {
    // An interval of 1000 prints as "target <= 1020"; the cast drops any fraction of a
    // millisecond.
    const std::string okTarget =
        "target <= " + std::to_string(static_cast<int>(intervalMs + 20)) + " = build-check interval + 20";
    Figure(prefix + "tests", static_cast<double>(f.reported), 0);
    Figure(prefix + "exit_to_report_median_ms", Median(f.exitToReport), 1,
           "target <= 30, the agent's 10 ms completion wait included");
    Figure(prefix + "exit_to_report_p90_ms", Percentile(f.exitToReport, 90), 1);
    Figure(prefix + "exit_to_report_max_ms", Max(f.exitToReport), 1);
    Figure(prefix + "next_test_answer_to_test_start_median_ms", Median(f.answerToStart), 1,
           "launch: from the server's answer to the test script's first line");
    Figure(prefix + "test_script_run_median_ms", Median(f.runTimes), 1, "the trivial test itself");
    Figure(prefix + "build_check_interval_ms", intervalMs, 0);
    Figure(prefix + "ok_to_next_request_median_ms", Median(f.okToNext), 1, okTarget);
    Figure(prefix + "ok_to_next_request_max_ms", Max(f.okToNext), 1, okTarget);
    Figure(prefix + "request_period_excess_median_ms", Median(f.periodExcess), 1,
           "time between two next-test requests minus the interval");
    Figure(prefix + "request_period_excess_max_ms", Max(f.periodExcess), 1);
}

}  // namespace bench
