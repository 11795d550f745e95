// A long build through a troubled server: every result must arrive exactly once. The agent (this
// process: the build cycle in a console loop, immediate next test on) runs trivial test scripts;
// the fake build server runs as a separate process so that the memory and descriptors measured
// here are the agent's. The server answers the first and second post of each result at random
// with "Error", a dropped connection or a delay, and drops every report during one outage.
//
//   bench_soak [--tests 1000] [--outage-from 20] [--outage-seconds 30] [--seed 11]
//              [--error 0.05] [--drop 0.05] [--delay 0.05] [--delay-ms 1500]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "HeadlessAgent.h"
#include "OverheadAnalysis.h"
#include "core/cycle/BuildCycle.h"
#include "core/delivery/Outbox.h"

namespace {

// Each open descriptor shows up as one entry under /proc/self/fd, so the count is the entries
// without "." and "..". With 0, 1 and 2 open the loop sees four, as opendir holds one itself, and
// the result is 3. If the folder cannot be opened the result is 0.
int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
        --count;  // the listing's own
    }
    return count;
}

// Reads the link instead of argv[0], so the working folder and the way the program was started
// make no difference.
std::string ProgramFolder() {
    char path[4096];
    // readlink does not terminate what it writes, so one byte is held back for the '\0' added
    // below.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) throw std::runtime_error("cannot find this program");
    path[n] = '\0';
    std::string self = path;
    return self.substr(0, self.rfind('/'));
}

// The fake build server as a child process; its port comes from its first line.
class ServerProcess {
  public:
    // Returns only after the child has printed its first line, so Url() is complete as soon as the
    // object exists. Anything but the expected line, including none at all, becomes an exception.
    ServerProcess(const std::string& scenarioPath, const std::string& recordPath,
                  const std::string& logPath) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("cannot create a pipe");
        // Worked out before the fork, so that a failure throws in the parent and not in a second
        // copy of the benchmark.
        const std::string program = ProgramFolder() + "/fake-build-server";
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("cannot fork");
        if (m_pid == 0) {
            // The child's standard output becomes the pipe the parent reads. Its standard error
            // goes to the log, or stays the parent's if the log cannot be opened.
            dup2(out[1], 1);
            const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (log >= 0) dup2(log, 2);
            close(out[0]);
            execl(program.c_str(), "fake-build-server", "--scenario", scenarioPath.c_str(), "--record",
                  recordPath.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl failed. _exit skips the exit handlers and the buffered
            // output copied from the parent; the parent then reads end of file and reports that
            // the server did not start.
            _exit(127);
        }
        // The parent has to give up its own write end: while it stayed open, the read below would
        // never see end of file if the child died early, and would wait for ever.
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        const size_t colon = line.rfind(':');
        if (line.rfind("listening on", 0) != 0 || colon == std::string::npos)
            throw std::runtime_error("the fake build server did not start: " + line);
        m_url = "http://127.0.0.1:" + line.substr(colon + 1);
    }
    // Waits for the child to end, so no zombie is left behind. The guard matters because kill with
    // -1 would signal every process the user may signal.
    ~ServerProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& Url() const { return m_url; }

  private:
    pid_t m_pid = -1;
    std::string m_url;
};

// Parses without exceptions: a line that is not valid JSON is kept as a discarded value, which Run
// skips. A file that cannot be opened gives an empty list.
std::vector<nlohmann::json> ReadRecords(const std::string& path) {
    std::vector<nlohmann::json> records;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) records.push_back(nlohmann::json::parse(line, nullptr, false));
    return records;
}

int Run(int argc, char** argv) {
    bench::Options options(
        argc, argv, {"tests", "outage-from", "outage-seconds", "seed", "error", "drop", "delay", "delay-ms"});
    const int testCount = options.Int("tests", 1000);
    const int outageFromS = options.Int("outage-from", 20);
    const int outageS = options.Int("outage-seconds", 30);

    bench::ScratchDir work("soak");
    bench::ReserveStdoutForFigures(work / "console.txt");
    bench::ConsoleApp app(argc, argv, work / "activity.log");

    const std::string checkout = work / "checkout";
    const std::string stamps = work / "stamps";
    bench::MakeDir(work / "results");
    bench::WriteFakePytest(work / "tools");
    const std::vector<std::string> specFiles = bench::WriteTrivialTests(checkout, stamps, testCount);

    nlohmann::json scenario = bench::ScenarioWithBuild(checkout, specFiles);
    scenario["report_faults"] = {
        {"seed", options.Int("seed", 11)},        {"attempts", 2},
        {"error", options.Double("error", 0.05)}, {"drop", options.Double("drop", 0.05)},
        {"delay", options.Double("delay", 0.05)}, {"delay_ms", options.Int("delay-ms", 1500)}};
    // Seconds become milliseconds here: the defaults 20 and 30 give an outage from 20000 to 50000.
    scenario["report_outage"] = {{"from_ms", outageFromS * 1000}, {"to_ms", (outageFromS + outageS) * 1000}};
    bench::WriteFile(work / "scenario.json", scenario.dump(2));
    // Started once the scenario file is written, and declared before the cycle: locals are
    // destroyed in reverse order, so the server outlives the agent even when an exception leaves
    // Run.
    ServerProcess server(work / "scenario.json", work / "requests.jsonl", work / "server.log");

    bench::KeepingView view;
    BuildCycle::Options cycleOptions;
    cycleOptions.outboxDir = work / "outbox";
    cycleOptions.journalDir = work / "running";
    AgentSettings settings = bench::BenchSettings(server.Url(), work / "tools", work / "results", 2, 10);
    settings.immediate_next_test = true;
    // A second Outbox on the folder the cycle uses, needed only for its Count(): the wait below
    // can see undelivered results without reaching into the cycle.
    const Outbox outbox(work / "outbox");

    const auto started = std::chrono::steady_clock::now();
    auto cycle = std::make_unique<BuildCycle>(view, settings, cycleOptions);
    cycle->StartAgent();
    cycle->StartWorkerThreads();
    // The starting figures are taken after one whole test, so that what start-up and the first run
    // allocate does not pass for growth.
    bench::RunLoopUntil([&] { return view.CountLog("INFO", "Get ready for next test") >= 1; }, 60000);
    const long rssStartKb = bench::ProcStatusKb(0, "VmRSS");
    const int fdsStart = OpenDescriptors();

    const size_t total = static_cast<size_t>(testCount);
    // Both conditions are needed: a test can be handled while its result still waits in the
    // outbox, as during the outage. The limit grows with the run: 1000 tests give 2,000,000 +
    // 1,200,000 ms, about 53 minutes.
    const bool done = bench::RunLoopUntil(
        [&] { return view.CountLog("INFO", "Get ready for next test") >= total && outbox.Count() == 0; },
        testCount * 2000 + 20 * 60 * 1000);
    const double wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Measured before the worker threads stop, so that start and end both describe a working
    // agent.
    const long rssEndKb = bench::ProcStatusKb(0, "VmRSS");
    const int fdsEnd = OpenDescriptors();
    cycle->StopWorkerThreads();
    cycle.reset();

    // Per spec id: posts the server accepted, and the run from hand-out to accepted first post.
    std::map<std::string, int> accepted;
    // firstOkMs gets an entry only for a spec whose very first post was accepted; retries would
    // add waiting time that is not the agent's own overhead.
    std::map<std::string, long> handedOutMs, firstOkMs;
    std::map<std::string, int> posts;
    size_t faults = 0, outageDrops = 0;
    for (const nlohmann::json& r : ReadRecords(work / "requests.jsonl")) {
        if (r.is_discarded()) continue;
        const std::string endpoint = r.value("endpoint", "");
        const long t = r.value("time_ms", 0L);
        const std::string answer = bench::AnswerContent(r);
        if (endpoint == "next_test") {
            const size_t bar = answer.rfind('|');
            // The spec id is the text after the last '|'. "Invalid|nil" has a bar too, so it must
            // be excluded by name. If a spec is handed out again, the later time replaces the
            // earlier one.
            if (bar != std::string::npos && answer != "Invalid|nil") handedOutMs[answer.substr(bar + 1)] = t;
        } else if (endpoint == "report") {
            const std::string spec = bench::PartContent(r, "spec_id");
            ++posts[spec];
            const std::string fault = r.value("fault", "");
            if (fault == "outage")
                ++outageDrops;
            else if (!fault.empty())
                ++faults;
            // A post counts as accepted only if its connection was not dropped and the answer was
            // OK.
            if (!r["answer"].value("dropped", false) && answer == "OK") {
                // posts was already raised for this record, so 1 means this is the first post. A
                // spec answered "Error" and then "OK" has posts at 2 and gets no time.
                if (++accepted[spec] == 1 && posts[spec] == 1) firstOkMs[spec] = t;
            }
        }
    }
    int once = 0, lost = 0, duplicates = 0;
    for (int i = 0; i < testCount; ++i) {
        // Spec ids start at 100, so 1000 tests are "100" to "1099". Looking up an id that was
        // never accepted inserts 0, which counts it as lost.
        const int n = accepted[std::to_string(100 + i)];
        if (n == 1) ++once;
        if (n == 0) ++lost;
        // Counts the surplus posts, not the specs: one accepted three times adds 2.
        if (n > 1) duplicates += n - 1;
    }
    // What the agent adds to a test whose result went through at once: from the server handing the
    // test out to its accepted result, less the test script's own run.
    std::vector<double> overhead;
    for (const auto& [spec, okMs] : firstOkMs) {
        auto handed = handedOutMs.find(spec);
        const auto [startUs, exitUs] = bench::ReadStamps(stamps + "/" + spec);
        if (handed == handedOutMs.end() || startUs < 0) continue;
        // The server's times are in milliseconds and the stamps in microseconds. Handed out at
        // 1000, accepted at 1250, with a script run of 200000 us, leaves 250 - 200 = 50 ms.
        overhead.push_back(static_cast<double>(okMs - handed->second) - (exitUs - startUs) / 1000.0);
    }

    bench::Figure("soak_tests", testCount, 0);
    bench::Figure("soak_completed", done ? 1 : 0, 0, "1: every test handled and the outbox empty");
    bench::Figure("soak_accepted_exactly_once", once, 0, "must be " + std::to_string(testCount));
    bench::Figure("soak_lost", lost, 0, "never accepted");
    bench::Figure("soak_duplicates", duplicates, 0, "accepted posts beyond the first");
    bench::Figure("soak_injected_faults", static_cast<double>(faults), 0, "Error, drop or delay");
    bench::Figure("soak_outage_drops", static_cast<double>(outageDrops), 0,
                  std::to_string(outageS) + " s outage from " + std::to_string(outageFromS) + " s");
    bench::Figure("soak_wall_time_s", wallS, 1);
    bench::Figure("soak_rss_start_kb", static_cast<double>(rssStartKb), 0, "after the first test");
    bench::Figure("soak_rss_end_kb", static_cast<double>(rssEndKb), 0);
    bench::Figure("soak_open_fds_start", fdsStart, 0);
    bench::Figure("soak_open_fds_end", fdsEnd, 0);
    bench::Figure("soak_agent_overhead_per_test_median_ms", bench::Median(overhead), 1,
                  "hand-out to accepted result, less the script's run; first-post tests only");
    // A spec accepted twice is missing from once just as a lost one is, so this one comparison
    // covers both.
    return done && once == testCount ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return bench::RunMain("bench_soak", Run, argc, argv); }
