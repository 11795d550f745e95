// What the agent itself adds to each test: a build of trivial tests runs through the whole build
// cycle (worker threads, real child processes, HTTP to the in-process fake build server), and
// the figures come from the tests' own exit stamps and this process's stamps of the requests.
//
//   bench_overhead [--tests 30] [--interval 2] [--sleep-scale 1.0] [--immediate-next-test 0|1]
//                  [--watchers 0] [--prefix overhead_]
//
// --interval is the build-check interval in seconds (the agent's minimum is 2); --sleep-scale
// shortens the worker threads' sleeps (1.0: as in production); --immediate-next-test sets the
// agent's option of that name; --watchers N serves the status page and has N watchers follow its
// event stream (as N open browser tabs would) for the whole build; --prefix begins every figure name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "FakeBuildServer.h"
#include "HeadlessAgent.h"
#include "OverheadAnalysis.h"
#include "core/cycle/BuildCycle.h"
#include "core/cycle/threads/BuildThread.h"
#include "core/status/AgentMetrics.h"
#include "core/status/StatusFeed.h"
#include "core/status/StatusPage.h"
#include "core/status/StatusServer.h"

namespace {

// Follows the status page's event stream as a browser does, reading everything, until stopped.
void Watch(int port, const std::atomic<bool>& stop, std::atomic<long long>& bytes) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{0, 200 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[16384];
        while (!stop) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n == 0) break;
            if (n > 0) bytes += n;
        }
    }
    close(fd);
}

int Run(int argc, char** argv) {
    bench::Options options(argc, argv,
                           {"tests", "interval", "sleep-scale", "immediate-next-test", "watchers", "prefix"});
    const int watcherCount = options.Int("watchers", 0);
    const bool immediateNext = options.Int("immediate-next-test", 0) != 0;
    const std::string prefix = options.Text("prefix", "overhead_");
    const int testCount = options.Int("tests", 30);
    const int intervalS = options.Int("interval", 2);
    const double sleepScale = options.Double("sleep-scale", 1.0);
    if (testCount < 1) throw std::invalid_argument("--tests must be at least 1");

    bench::ScratchDir work("overhead");
    bench::ReserveStdoutForFigures(work / "console.txt");
    bench::ConsoleApp app(argc, argv, work / "activity.log");

    const std::string checkout = work / "checkout";
    const std::string stamps = work / "stamps";
    bench::MakeDir(work / "results");
    bench::WriteFakePytest(work / "tools");
    const std::vector<std::string> specFiles = bench::WriteTrivialTests(checkout, stamps, testCount);

    FakeBuildServer server(bench::ScenarioWithBuild(checkout, specFiles));
    server.Start();
    bench::RequestClock clock(server);

    bench::KeepingView view;
    BuildCycle::Options cycleOptions;
    cycleOptions.sleepScale = sleepScale;
    cycleOptions.outboxDir = work / "outbox";
    cycleOptions.journalDir = work / "running";
    const double intervalMs = BuildThread::Interval(intervalS) * sleepScale;
    AgentSettings settings = bench::BenchSettings(server.Url(), work / "tools", work / "results", intervalS, 10);
    settings.immediate_next_test = immediateNext;
    auto cycle = std::make_unique<BuildCycle>(view, settings, cycleOptions);
    cycle->StartAgent();
    cycle->StartWorkerThreads();

    std::unique_ptr<StatusServer> statusServer;
    std::vector<std::thread> watchers;
    std::atomic<bool> stopWatching{false};
    std::atomic<long long> watchedBytes{0};
    if (watcherCount > 0) {
        statusServer = std::make_unique<StatusServer>([] { return AgentMetrics::Global().Snapshot(); }, "bench");
        StatusServer::PageOptions page;
        page.feed = &StatusFeed::Global();
        page.page = StatusPage::Render();
        statusServer->ServePage(page);
        StatusFeed::Global().SetEnabled(true);
        std::string error;
        if (!statusServer->Start("127.0.0.1:0", error)) throw std::runtime_error("status page: " + error);
        for (int i = 0; i < watcherCount; ++i)
            watchers.emplace_back(Watch, statusServer->Port(), std::cref(stopWatching), std::ref(watchedBytes));
    }

    const int timeoutMs = static_cast<int>(testCount * (2 * intervalMs + 3000) + 30000);
    const bool completed =
        bench::RunLoopUntil([&] { return view.CountLog("INFO", "Build #7 is completed") > 0; }, timeoutMs);
    cycle->StopWorkerThreads();
    cycle.reset();
    stopWatching = true;
    for (std::thread& t : watchers) t.join();
    if (statusServer) statusServer->Stop();
    if (watcherCount > 0)
        bench::Figure(prefix + "watched_bytes_per_watcher", static_cast<double>(watchedBytes) / watcherCount, 0,
                      "what each of the " + std::to_string(watcherCount) + " watchers read of the event stream");

    const bench::OverheadFigures figures = bench::AnalyseOverhead(clock.Stamps(), stamps, intervalMs);
    if (!completed || figures.exitToReport.size() != static_cast<size_t>(testCount)) {
        bench::Missing(prefix + "exit_to_report_median_ms",
                       "only " + std::to_string(figures.exitToReport.size()) + " of " +
                           std::to_string(testCount) + " tests were measured" +
                           (completed ? "" : " and the build did not complete") +
                           "; rerun with TANDREL_BENCH_KEEP=1 and see " + work.Path());
        return 1;
    }
    bench::Figure(prefix + "immediate_next_test", immediateNext ? 1 : 0, 0,
                  immediateNext ? "on: ok_to_next_request target median <= 10 ms"
                                : "off: ok_to_next_request is about one build-check interval");
    bench::PrintOverhead(prefix, figures, intervalMs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::RunMain("bench_overhead", Run, argc, argv); }
