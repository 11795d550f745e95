// Memory over a long run: the real agent program (window and all) works through a build of many
// tests against the in-process fake build server, every other test printing 100 KB, and its
// resident memory is read from outside after the first 100 tests and at the end. Run it on an X
// display (scripts/with-xvfb).
//
//   bench_memory_soak --agent PATH [--tests 1000] [--first 100] [--output-kib 100]
//                     [--build-check-interval 2] [--immediate 1] [--prefix memory_soak_]
//                     [--archive 0] [--log-max-mb 1] [--archive-max-mb 5]
//   bench_memory_soak --headless 1 [--tests 1000] [--first 100] [--output-kib 100]
//
// With --immediate 1 (the default) the agent asks for the next test as soon as a result is
// handled, so 1000 tests take a few minutes; with --immediate 0 the build thread asks for one test
// per build-check interval (2 s at the least) and 1000 tests take over half an hour. --headless runs the build cycle in this process instead,
// without a window and with its sleeps shortened a hundredfold, behind a view that keeps nothing:
// what it shows is what the core alone keeps per test, in a few minutes.
//
// PATH may be tandrel-agent-headless (no display needed). --output-kib 0 makes every test a quick
// quiet one. The figures: resident memory per test between the first checkpoint and the last
// (e.g. between test 300 and 3,000), and the activity log's and the archive's sizes at the end,
// with the configured log_max_mb and archive_max_mb (small, so that both are seen to hold).
#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AgentProcess.h"
#include "BenchSupport.h"
#include "FakeBuildServer.h"
#include "HeadlessAgent.h"
#include "core/app/MemoryReturn.h"
#include "core/cycle/BuildCycle.h"

using nlohmann::json;

namespace {

const double kMiB = 1024.0;


struct Limits {
    bool archive = false;
    int logMaxMb = 1;
    int archiveMaxMb = 5;
};

std::string ConfigXml(const std::string& url, const std::string& resultsDir, const std::string& toolsDir,
                      int buildCheckS, bool immediate, const Limits& limits) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <master><url>" + url +
           "</url></master>\n"
           "  <agent start_on_launch=\"true\">\n    <name>soak-agent</name>\n"
           "    <idle_check_interval>5</idle_check_interval>\n"
           "    <build_check_interval>" +
           std::to_string(buildCheckS) +
           "</build_check_interval>\n"
           "    <immediate_next_test>" +
           std::string(immediate ? "true" : "false") +
           "</immediate_next_test>\n"
           "    <browser headless=\"true\">chrome</browser>\n"
           "    <log_max_mb>" + std::to_string(limits.logMaxMb) + "</log_max_mb>\n"
           "    <test_results_dir archive=\"" + std::string(limits.archive ? "true" : "false") +
           "\" archive_max_mb=\"" + std::to_string(limits.archiveMaxMb) + "\">" +
           resultsDir +
           "</test_results_dir>\n"
           "    <execution_path>" +
           toolsDir +
           ":/usr/bin:/bin</execution_path>\n    <temp_directory>/tmp</temp_directory>\n  </agent>\n"
           "  <build></build>\n  <environment_variables>\n"
           "    <entry app_name=\"shop\" name=\"SHOP_API_TOKEN\" value=\"soak-token-value\"/>\n"
           "  </environment_variables>\n</config>\n";
}

// A window that keeps nothing, so that only the core's own memory shows.
class ForgettingView : public AgentView {
  public:
    void SetStatusText(const std::string&) override {}
    void SetOnline(bool) override {}
    void CheckOnline() override {}
    void SetServerLabelColour(ServerLabelColour) override {}
    void RefreshDashboard() override {}
    void SetBuild(int64_t) override {}
    void SetTest(const std::string&) override {}
    void ClearStats() override {}
    void AddStatsRow(const std::string&, const std::string&, int, int, bool, const std::string&) override {}
    void AppendLog(const std::string&, const std::string&) override {}
    void AppendTestOutput(const std::string&, const std::string&) override {}
    void EnableRunButton(bool) override {}
};

struct Checkpoint {
    int tests;
    long rssKb;
};

// Bytes of the files under path (the path itself when it is a file); 0 when there is none.
long long DiskBytes(const std::string& path) {
    static long long total;
    total = 0;
    nftw(path.c_str(),
         [](const char*, const struct stat* st, int type, struct FTW*) {
             if (type == FTW_F) total += st->st_size;
             return 0;
         },
         16, FTW_PHYS);
    return total;
}

size_t EntriesIn(const std::string& folder) {
    size_t count = 0;
    DIR* dir = opendir(folder.c_str());
    while (dirent* entry = dir ? readdir(dir) : nullptr)
        if (entry->d_name[0] != '.') ++count;
    if (dir) closedir(dir);
    return count;
}

long long LogBytes(const std::string& folder) {
    long long bytes = 0;
    for (const std::string suffix : {"", ".1", ".2", ".3", ".4", ".5"})
        bytes += DiskBytes(folder + "/tandrel-agent.log" + suffix);
    return bytes;
}

void PrintFigures(const std::vector<Checkpoint>& points, long peakKb, int outputKib,
                  const std::string& prefix) {
    const Checkpoint& first = points.front();
    const Checkpoint& last = points.back();
    bench::Figure(prefix + "tests", last.tests, 0,
                  outputKib > 0 ? "every other test prints " + std::to_string(outputKib) + " KiB; the rest are quiet"
                                : std::string("quick quiet tests"));
    bench::Figure(prefix + "rss_after_" + std::to_string(first.tests) + "_mib", first.rssKb / kMiB, 1);
    bench::Figure(prefix + "rss_after_" + std::to_string(last.tests) + "_mib", last.rssKb / kMiB, 1,
                  "target <= after_" + std::to_string(first.tests) + " + 10");
    bench::Figure(prefix + "growth_mib", (last.rssKb - first.rssKb) / kMiB, 1, "target <= 10");
    bench::Figure(prefix + "growth_per_test_kib",
                  static_cast<double>(last.rssKb - first.rssKb) / (last.tests - first.tests), 2,
                  "resident memory per test between test " + std::to_string(first.tests) + " and " +
                      std::to_string(last.tests) + "; target < 0.2");
    bench::Figure(prefix + "peak_mib", peakKb / kMiB, 1, "VmHWM");
}

// Waits until the server has `count` results; false when the agent ended or stalled.
bool WaitForResults(const FakeBuildServer& server, bench::AgentProcess& agent, size_t count, int perTestTimeoutMs) {
    size_t seen = server.RequestCount(FakeBuildServer::Report);
    auto lastProgress = std::chrono::steady_clock::now();
    while (seen < count) {
        if (!agent.Running()) return false;
        server.WaitForRequestCount(FakeBuildServer::Report, count, 500);
        const size_t now = server.RequestCount(FakeBuildServer::Report);
        if (now != seen) {
            seen = now;
            lastProgress = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastProgress >
                   std::chrono::milliseconds(perTestTimeoutMs)) {
            return false;
        }
    }
    return true;
}

void WriteTests(const std::string& checkout, int outputKib) {
    bench::MakeDir(checkout + "/spec");
    const std::string junit = "printf '%s' '" + bench::PassingJUnit() + "' > \"$OUT\"\n";
    bench::WriteFile(checkout + "/spec/test_quiet.py", junit);
    // With no output asked for, every test is a quiet one.
    bench::WriteFile(checkout + "/spec/test_loud.py",
                     outputKib <= 0 ? junit
                                    : "yes '" + std::string(99, 'x') + "' | head -c " +
                                          std::to_string(outputKib * 1024) + "\n" + junit);
}

std::vector<std::string> Specs(int tests) {
    std::vector<std::string> specs;
    for (int i = 0; i < tests; ++i) specs.push_back(i % 2 ? "test_loud.py" : "test_quiet.py");
    return specs;
}

int RunHeadless(int argc, char** argv, int tests, int first, int outputKib) {
    ReturnLargeBlocksToTheSystem();  // as the agent programs do
    bench::ScratchDir work("memory-soak-headless");
    bench::ReserveStdoutForFigures(work / "console.txt");
    bench::ConsoleApp app(argc, argv, work / "activity.log");
    const std::string checkout = work / "checkout";
    bench::MakeDir(work / "results");
    bench::WriteFakePytest(work / "tools");
    WriteTests(checkout, outputKib);
    FakeBuildServer server(bench::ScenarioWithBuild(checkout, Specs(tests)));
    server.Start();

    ForgettingView view;
    BuildCycle::Options cycleOptions;
    cycleOptions.sleepScale = 0.01;
    AgentSettings settings = bench::BenchSettings(server.Url(), work / "tools", work / "results", 2, 10);
    settings.environment_variables.push_back({"shop", "SHOP_API_TOKEN", "soak-token-value", 1});
    auto cycle = std::make_unique<BuildCycle>(view, settings, cycleOptions);
    cycle->StartAgent();
    cycle->StartWorkerThreads();

    std::vector<Checkpoint> points;
    for (int step = first; step <= tests; step += (step == first ? 100 - first % 100 : 100)) {
        const size_t want = static_cast<size_t>(std::min(step, tests));
        if (!bench::RunLoopUntil([&] { return server.RequestCount(FakeBuildServer::Report) >= want; },
                                 120000)) {
            bench::Missing("memory_soak_headless_growth_mib",
                           "the cycle stopped after " +
                               std::to_string(server.RequestCount(FakeBuildServer::Report)) + " tests");
            return 1;
        }
        points.push_back({static_cast<int>(want), bench::ProcStatusKb(0, "VmRSS")});
        std::fprintf(stderr, "memory-soak (headless): %zu tests, VmRSS %.1f MiB\n", want,
                     points.back().rssKb / kMiB);
        if (step >= tests) break;
    }
    if (points.back().tests != tests) {
        bench::RunLoopUntil(
            [&] { return server.RequestCount(FakeBuildServer::Report) >= static_cast<size_t>(tests); },
            120000);
        points.push_back({tests, bench::ProcStatusKb(0, "VmRSS")});
    }
    const long peakKb = bench::ProcStatusKb(0, "VmHWM");
    cycle->StopWorkerThreads();
    cycle.reset();
    PrintFigures(points, peakKb, outputKib, "memory_soak_headless_");
    return 0;
}

int Run(int argc, char** argv) {
    bench::Options options(argc, argv,
                           {"agent", "headless", "tests", "first", "output-kib", "build-check-interval", "immediate", "prefix",
                            "archive", "log-max-mb", "archive-max-mb"});
    const std::string program = options.Text("agent", "");
    const int tests = options.Int("tests", 1000);
    const int first = options.Int("first", 100);
    const int outputKib = options.Int("output-kib", 100);
    const int buildCheckS = options.Int("build-check-interval", 2);
    const bool immediate = options.Int("immediate", 1) != 0;
    if (first < 1 || tests <= first) throw std::invalid_argument("need 1 <= --first < --tests");
    if (options.Int("headless", 0) != 0) return RunHeadless(argc, argv, tests, first, outputKib);
    if (program.empty() || access(program.c_str(), X_OK) != 0)
        throw std::invalid_argument("--agent must name the tandrel-agent program");
    const bool headlessProgram = program.size() >= 9 && program.compare(program.size() - 9, 9, "-headless") == 0;
    if (!headlessProgram && !std::getenv("DISPLAY"))
        throw std::invalid_argument("no DISPLAY: run under scripts/with-xvfb");
    Limits limits;
    limits.archive = options.Int("archive", 0) != 0;
    limits.logMaxMb = options.Int("log-max-mb", 1);
    limits.archiveMaxMb = options.Int("archive-max-mb", 5);
    signal(SIGPIPE, SIG_IGN);

    bench::ScratchDir work("memory-soak");
    const std::string checkout = work / "checkout";
    bench::MakeDir(work / "config");
    bench::MakeDir(work / "results");
    bench::WriteFakePytest(work / "tools");
    WriteTests(checkout, outputKib);
    FakeBuildServer server(bench::ScenarioWithBuild(checkout, Specs(tests)));
    server.Start();
    bench::WriteFile(work / "config/agent-config.xml",
                     ConfigXml(server.Url(), work / "results", work / "tools", buildCheckS, immediate, limits),
                     0600);

    bench::AgentProcess agent(program, work / "config", work / "agent");
    const int perTestTimeoutMs = 60000 + 3 * buildCheckS * 1000;
    if (!WaitForResults(server, agent, static_cast<size_t>(first), perTestTimeoutMs + 30000)) {
        bench::Missing("memory_soak_rss_after_first_mib", "the agent stopped delivering results");
        return 1;
    }
    std::vector<Checkpoint> points = {{first, bench::ProcStatusKb(agent.Pid(), "VmRSS")}};
    std::fprintf(stderr, "memory-soak: %d tests, VmRSS %.1f MiB\n", first, points.back().rssKb / kMiB);
    for (int step = first + 100; step < tests; step += 100) {
        if (!WaitForResults(server, agent, static_cast<size_t>(std::min(step, tests)), perTestTimeoutMs)) {
            bench::Missing("memory_soak_rss_after_all_mib",
                           "the agent stopped delivering results after " +
                               std::to_string(server.RequestCount(FakeBuildServer::Report)) + " tests");
            return 1;
        }
        points.push_back({step, bench::ProcStatusKb(agent.Pid(), "VmRSS")});
        std::fprintf(stderr, "memory-soak: %d tests, VmRSS %.1f MiB\n", step, points.back().rssKb / kMiB);
    }
    if (!WaitForResults(server, agent, static_cast<size_t>(tests), perTestTimeoutMs)) {
        bench::Missing("memory_soak_rss_after_all_mib", "the agent stopped delivering results");
        return 1;
    }
    points.push_back({tests, bench::ProcStatusKb(agent.Pid(), "VmRSS")});
    const long peakKb = bench::ProcStatusKb(agent.Pid(), "VmHWM");
    agent.Stop();
    const std::string prefix = options.Text("prefix", "memory_soak_");
    PrintFigures(points, peakKb, outputKib, prefix);
    bench::Figure(prefix + "log_kib", LogBytes(work / "config/logs") / 1024.0, 0,
                  "tandrel-agent.log and its rotations; log_max_mb " + std::to_string(limits.logMaxMb) +
                      ": target <= 6 x that");
    bench::Figure(prefix + "archive_kib", DiskBytes(work / "results/archive") / 1024.0, 0,
                  limits.archive ? "bytes of the archived files; archive_max_mb " +
                                       std::to_string(limits.archiveMaxMb) + ": target <= that"
                                 : std::string("archiving off"));
    bench::Figure(prefix + "archive_folders", static_cast<double>(EntriesIn(work / "results/archive")), 0,
                  "each also takes a directory block on disk, which the file bytes above leave out");
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::RunMain("bench_memory_soak", Run, argc, argv); }
