// A test that prints 50 MiB, run through the build cycle without a window: this process is the
// agent, so its own peak resident memory is the agent's. The view keeps the whole output, as the
// Test Output page would.
//
//   bench_big_output [--mebibytes 50] [--line-length 100]
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <tuple>

#include "BenchSupport.h"
#include "FakeBuildServer.h"
#include "HeadlessAgent.h"
#include "core/cycle/BuildCycle.h"

namespace {

// Stages one test script and a fake server, lets a BuildCycle in this process run the test, then
// joins three sources: the stamps the script wrote, the clock's stamp of the accepted report and
// this process's own /proc figures. Without a finished run, an accepted report and a start stamp
// it returns 1 and prints no figures.
int Run(int argc, char** argv) {
    bench::Options options(argc, argv, {"mebibytes", "line-length"});
    // Widened before multiplying: 2048 MiB is 2^31 bytes, one more than a 32-bit int holds.
    const long long bytes = static_cast<long long>(options.Int("mebibytes", 50)) * 1024 * 1024;
    const int lineLength = options.Int("line-length", 100);
    // A line is line-length minus one x's plus the line end, so a length of 1 would leave no text
    // in it.
    if (bytes <= 0 || lineLength < 2)
        throw std::invalid_argument("--mebibytes and --line-length must be positive");

    bench::ScratchDir work("big-output");
    bench::ReserveStdoutForFigures(work / "console.txt");
    bench::ConsoleApp app(argc, argv, work / "activity.log");

    const std::string checkout = work / "checkout";
    const std::string stampPath = work / "stamp";
    bench::MakeDir(checkout + "/spec");
    bench::MakeDir(work / "results");
    bench::WriteFakePytest(work / "tools");
    // With the defaults yes repeats 99 x's and a line end, and head cuts the stream at 52,428,800
    // bytes, which is 524,288 lines. The closed pipe then stops yes, and 2>/dev/null keeps a
    // complaint about that out of the measured output.
    bench::WriteFile(checkout + "/spec/test_big.py",
                     bench::ScriptStartStamp() + "yes '" + std::string(lineLength - 1, 'x') +
                         "' 2>/dev/null | head -c " + std::to_string(bytes) + "\n" + "printf '%s' '" +
                         bench::PassingJUnit() + "' > \"$OUT\"\n" + bench::ScriptExitStamp(stampPath));

    FakeBuildServer server(bench::ScenarioWithBuild(checkout, {"test_big.py"}));
    server.Start();
    bench::RequestClock clock(server);

    // Declared before the cycle that is built on it, so it is still there when the cycle is
    // destroyed.
    bench::KeepingView view;
    const long rssBeforeKb = bench::ProcStatusKb(0, "VmRSS");
    BuildCycle::Options cycleOptions;
    cycleOptions.outboxDir = work / "outbox";
    cycleOptions.journalDir = work / "running";
    auto cycle = std::make_unique<BuildCycle>(
        view, bench::BenchSettings(server.Url(), work / "tools", work / "results", 2, 10), cycleOptions);
    cycle->StartAgent();
    cycle->StartWorkerThreads();

    double longestPauseMs = 0;
    const bool finished = bench::RunLoopUntil(
        [&] { return view.CountLog("INFO", "Get ready for next test") > 0; }, 300000, &longestPauseMs);
    // Read before the shutdown, so that memory used for stopping the workers cannot raise the
    // peak.
    const long peakKb = bench::ProcStatusKb(0, "VmHWM");
    cycle->StopWorkerThreads();
    cycle.reset();

    int64_t reportUs = -1;
    // There is no break, so with several accepted reports the last one counts.
    for (const auto& stamp : clock.Stamps(FakeBuildServer::Report))
        if (bench::AnswerContent(stamp.request) == "OK") reportUs = stamp.realtimeUs;
    int64_t startUs, exitUs;
    std::tie(startUs, exitUs) = bench::ReadStamps(stampPath);
    if (!finished || reportUs < 0 || startUs < 0) {
        bench::Missing(
            "big_output_start_to_report_ms",
            std::string(finished ? "no accepted result at the server" : "the test did not finish in 300 s") +
                "; rerun with TANDREL_BENCH_KEEP=1 and see " + work.Path());
        return 1;
    }

    // The readings are in KiB, so this divisor gives MiB: 153,600 becomes 150, which is the target
    // for 50 MiB of output.
    const double mib = 1024.0;
    bench::Figure("big_output_bytes", static_cast<double>(bytes), 0,
                  std::to_string(lineLength) + "-byte lines");
    bench::Figure("big_output_bytes_on_test_output_page", static_cast<double>(view.testOutput.size()), 0);
    // The stamps are in microseconds: a difference of 1,500,000 prints as 1500 ms.
    bench::Figure("big_output_start_to_report_ms", (reportUs - startUs) / 1000.0, 0,
                  "the test's first line to its result at the server; target: no stall");
    bench::Figure("big_output_test_script_run_ms", (exitUs - startUs) / 1000.0, 0,
                  "the test writing its output into the agent's pipe");
    bench::Figure("big_output_exit_to_report_ms", (reportUs - exitUs) / 1000.0, 0);
    bench::Figure("big_output_main_loop_longest_pause_ms", longestPauseMs, 0,
                  "longest time the agent's main thread did not turn its event loop");
    bench::Figure("big_output_agent_rss_before_mib", rssBeforeKb / mib, 1);
    bench::Figure("big_output_agent_peak_mib", peakKb / mib, 1,
                  "VmHWM; target <= " + std::to_string(3 * bytes / 1024 / 1024) + " = 3 x output");
    bench::Figure("big_output_agent_peak_growth_mib", (peakKb - rssBeforeKb) / mib, 1,
                  "peak minus the resident memory before the test");
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::RunMain("bench_big_output", Run, argc, argv); }
