// The real agent program (window and all) against the in-process fake build server, watched from
// outside through /proc: run it on an X display (scripts/with-xvfb).
//
//   bench_gui_agent --agent PATH --mode idle       [--seconds 60] [--settle 5] [--smaps-copy FILE]
//   bench_gui_agent --agent PATH --mode idle-headless (the same, `--headless`, no display needed)
//   bench_gui_agent --agent PATH --mode big-output [--mebibytes 50] [--line-length 100] [--window 1]
//                   [--prefix gui_]   (--line-length 0: one line without a line end; --window 0 for
//                   tandrel-agent-headless, which has no window to ping and needs no display)
//   bench_gui_agent --agent PATH --mode overhead   [--tests 30] [--build-check-interval 2]
//
// idle: the agent is started (start on launch) against a server that has no build, and its CPU
// time and resident memory are read over the window; --smaps-copy keeps its /proc/PID/smaps from
// the window's end, for bench/smaps-by-mapping.py to say where the memory sits. big-output: once the agent polls, the server
// offers a build of one test that prints a lot; the figures are the test's wall time to its
// result at the server, how long the window went without answering pings, and peak memory.
// overhead: a build of trivial tests, as bench_overhead runs it headless, through the program's
// own (GTK) event loop.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "AgentProcess.h"
#include "BenchSupport.h"
#include "FakeBuildServer.h"
#include "OverheadAnalysis.h"
#include "WindowPing.h"

using nlohmann::json;

namespace {

// Divisor from the KiB that /proc reports to MiB: 51,200 becomes 50.
const double kMiB = 1024.0;

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Uses the steady clock, so a change of the system time during a run cannot stretch or cut a
// timeout.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Goes through the input once, character by character, so the & of an inserted entity is not
// escaped again: a<b&c becomes a&lt;b&amp;c. The apostrophe stays as it is, so the result fits
// element text and double-quoted attributes, not single-quoted ones.
std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Builds the agent's whole configuration. start_on_launch matters most: nobody presses a button
// here, and the modes wait for the agent to poll by itself. toolsDir comes first in
// execution_path, so a fake pytest placed there is found ahead of one in /usr/bin. Both intervals
// are in seconds. The URL and the two directories are escaped, since they are the free text in it.
std::string AgentConfigXml(const std::string& url, const std::string& resultsDir, const std::string& toolsDir,
                           int idleCheckS, int buildCheckS) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<config>\n"
           "    <master>\n"
           "        <url>" +
           XmlEscape(url) +
           "</url>\n"
           "    </master>\n"
           "    <agent start_on_launch=\"true\">\n"
           "        <name>bench-agent</name>\n"
           "        <idle_check_interval>" +
           std::to_string(idleCheckS) +
           "</idle_check_interval>\n"
           "        <build_check_interval>" +
           std::to_string(buildCheckS) +
           "</build_check_interval>\n"
           "        <browser headless=\"true\">chrome</browser>\n"
           "        <test_results_dir archive=\"false\">" +
           XmlEscape(resultsDir) +
           "</test_results_dir>\n"
           "        <execution_path>" +
           XmlEscape(toolsDir) +
           ":/usr/bin:/bin</execution_path>\n"
           "        <temp_directory>/tmp</temp_directory>\n"
           "    </agent>\n"
           "    <frameworks>\n"
           "        <rspec_command></rspec_command>\n"
           "        <cucumber_command></cucumber_command>\n"
           "        <mocha_js_command></mocha_js_command>\n"
           "        <pytest_command></pytest_command>\n"
           "    </frameworks>\n"
           "    <build>\n"
           "    </build>\n"
           "    <environment_variables>\n"
           "        <entry app_name=\"shop\" name=\"SHOP_TOKEN\" value=\"t\"/>\n"
           "    </environment_variables>\n"
           "</config>\n";
}


// Pings the window over and over from its own thread and keeps the slowest answer.
class PingWatch {
  public:
    // The thread starts in the constructor's body, when the atomics it uses are already
    // initialised. From then on it is the user of the WindowPing's X connection, so the owner must
    // leave that object alone until Finish has returned.
    explicit PingWatch(WindowPing& ping) : m_ping(ping) {
        m_thread = std::thread([this] {
            while (!m_stop) {
                // The limit of 300 s is long on purpose for the result: a stall of 40 s is
                // recorded as 40,000 ms instead of as a lost ping. An answer that never comes ends
                // the watch and sets m_failed, and the slowest time so far then no longer
                // describes the whole run.
                const double ms = m_ping.Ping(300000);
                if (ms < 0) {
                    m_failed = true;
                    break;
                }
                m_count++;
                double seen = m_slowest.load();
                // Raises the maximum without a lock. When the exchange fails, seen is reloaded
                // with the current value and the comparison runs again, so a smaller time never
                // replaces a larger one: after 12 and 250, an answer of 30 leaves 250.
                while (ms > seen && !m_slowest.compare_exchange_weak(seen, ms)) {
                }
                // A short rest between pings, so that the pings themselves do not keep the agent's
                // main loop busy.
                Sleep(20);
            }
        });
    }
    ~PingWatch() { Finish(); }
    // Waits for the ping in flight, which can take up to its 300 s limit, so a stall still going
    // on at this moment is counted in full. It can be called again, as the destructor does after
    // an explicit call, because a joined thread is no longer joinable.
    void Finish() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    double SlowestMs() const { return m_slowest; }
    int Count() const { return m_count; }
    bool Failed() const { return m_failed; }

  private:
    // Not owned: the WindowPing must outlive this object.
    WindowPing& m_ping;
    std::atomic<bool> m_stop{false}, m_failed{false};
    std::atomic<double> m_slowest{0};
    std::atomic<int> m_count{0};
    std::thread m_thread;
};

// Prints the last 3000 bytes of what the agent wrote to each of its two output files, to explain a
// failed run. prefix is the path without .out or .err, the same one that was given to
// AgentProcess.
void ShowAgentOutput(const std::string& prefix) {
    for (const char* suffix : {".out", ".err"}) {
        std::string text = bench::ReadFile(prefix + suffix);
        if (text.size() > 3000) text = "..." + text.substr(text.size() - 3000);
        std::fprintf(stderr, "---- agent %s\n%s\n", suffix, text.c_str());
    }
}

// Waits in slices of 200 ms rather than once for the whole timeout, so an agent that exits during
// start-up ends the wait early. True means that the server has seen a request to the Building
// endpoint.
bool WaitForFirstPoll(const bench::RequestClock& clock, bench::AgentProcess& agent, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end && agent.Running())
        if (clock.WaitFor(
                [](const std::vector<bench::RequestClock::Stamp>& stamps) {
                    for (const auto& stamp : stamps)
                        if (stamp.request.value("endpoint", "") == FakeBuildServer::Building) return true;
                    return false;
                },
                200))
            return true;
    return false;
}

// headless: the same, for `tandrel-agent --headless` (no display needed); its figures are named
// headless_idle_*.
int RunIdle(const bench::Options& options, const std::string& program, bool headless) {
    const std::string prefix = headless ? "headless_idle" : "idle";
    const int seconds = options.Int("seconds", 60);
    const int settleS = options.Int("settle", 5);
    const int idleCheckS = options.Int("idle-check-interval", 15);
    const int buildCheckS = options.Int("build-check-interval", 5);

    bench::ScratchDir work("idle");
    bench::MakeDir(work / "config");
    bench::MakeDir(work / "results");
    FakeBuildServer server(json::object({{"no_build", json::object({{"error", "Idle"}})}}));
    server.Start();
    bench::RequestClock clock(server);
    // Written after the server has started, because the file carries its URL, and before the agent
    // starts, because the agent gets this directory.
    bench::WriteFile(work / "config/agent-config.xml",
                     AgentConfigXml(server.Url(), work / "results", work / "tools", idleCheckS, buildCheckS),
                     0600);

    bench::AgentProcess agent(program, work / "config", work / "agent",
                       headless ? std::vector<std::string>{"--headless"} : std::vector<std::string>{});
    // The first poll marks the end of start-up; the settling time after it keeps the late work of
    // starting out of the idle figures.
    if (!WaitForFirstPoll(clock, agent, 30000)) {
        ShowAgentOutput(work / "agent");
        bench::Missing(prefix + "_cpu_percent_of_one_core", "the agent did not poll the server within 30 s");
        return 1;
    }
    Sleep(settleS * 1000);

    const size_t pollsBefore = clock.Stamps(FakeBuildServer::Building).size();
    // The tick count and the start time are taken next to each other, so that the CPU time and the
    // wall time cover the same span. The same goes for their counterparts after the loop.
    const long long ticksBefore = bench::ProcCpuTicks(agent.Pid());
    const auto start = std::chrono::steady_clock::now();
    long rssMaxKb = 0;
    std::vector<double> rssKb;
    // Sleeps a full second per turn, so the loop can overrun the wanted window. The percentage is
    // therefore worked out from the measured time and not from the seconds asked for.
    while (SecondsSince(start) < seconds && agent.Running()) {
        Sleep(1000);
        const long rss = bench::ProcStatusKb(agent.Pid(), "VmRSS");
        rssMaxKb = std::max(rssMaxKb, rss);
        rssKb.push_back(static_cast<double>(rss));
    }
    const long long ticksAfter = bench::ProcCpuTicks(agent.Pid());
    const double elapsed = SecondsSince(start);
    // This and the readings below need a live process, as its /proc entries go away with it; that
    // is why the agent is stopped after them.
    const long rssEndKb = bench::ProcStatusKb(agent.Pid(), "VmRSS");
    // Library pages shared with other processes count in full in VmRSS; PSS shares them out,
    // and the anonymous part is what this process alone holds.
    const long pssEndKb = bench::ProcFieldKb(agent.Pid(), "smaps_rollup", "Pss");
    const long anonEndKb = bench::ProcStatusKb(agent.Pid(), "RssAnon");
    const std::string smapsCopy = options.Text("smaps-copy", "");
    if (!smapsCopy.empty())
        bench::WriteFile(smapsCopy, bench::ReadFile("/proc/" + std::to_string(agent.Pid()) + "/smaps"));
    // Checks made inside the window, without those from start-up and settling. With the default
    // interval of 5 s a 60 s window should show about 12.
    const size_t polls = clock.Stamps(FakeBuildServer::Building).size() - pollsBefore;
    // An agent that died during the window would give too little CPU time and look better than it
    // is, so no figures are printed for it.
    if (!agent.Running() || ticksBefore < 0 || ticksAfter < 0) {
        ShowAgentOutput(work / "agent");
        bench::Missing(prefix + "_cpu_percent_of_one_core", "the agent ended during the measurement");
        return 1;
    }
    agent.Stop();

    // Example: 15 ticks at 100 ticks per second are 0.15 s of CPU; over 60 s that is 0.25 percent
    // of one core. The target of 0.5 percent allows 0.3 s in such a window.
    const double cpuSeconds = (ticksAfter - ticksBefore) / bench::ClockTicksPerSecond();
    bench::Figure(prefix + "_window_s", elapsed, 1,
                  "idle check " + std::to_string(idleCheckS) + " s, build check " +
                      std::to_string(buildCheckS) + " s, after " + std::to_string(settleS) +
                      " s of settling");
    bench::Figure(prefix + "_build_checks_in_window", static_cast<double>(polls), 0);
    bench::Figure(prefix + "_cpu_seconds", cpuSeconds, 2);
    bench::Figure(prefix + "_cpu_percent_of_one_core", 100.0 * cpuSeconds / elapsed, 3, "target <= 0.5");
    bench::Figure(prefix + "_rss_mib", rssEndKb / kMiB, 1,
                  headless ? "VmRSS at the end of the window; target <= 20"
                           : "VmRSS at the end of the window; target <= 50 (117 while GTK loaded GL)");
    bench::Figure(prefix + "_rss_max_mib", rssMaxKb / kMiB, 1);
    bench::Figure(prefix + "_pss_mib", pssEndKb / kMiB, 1, "proportional set size at the end");
    bench::Figure(prefix + "_rss_anon_mib", anonEndKb / kMiB, 1, "RssAnon at the end (heap, stacks)");
    return 0;
}

// Runs in phases whose order matters: start the agent with no build on offer, let it settle and
// read its memory, start the ping watch, then offer the build and wait for the accepted report and
// for the agent to go quiet. Memory and CPU are read from outside through /proc, while the test's
// own times come from the stamps its script writes.
int RunBigOutput(const bench::Options& options, const std::string& program) {
    const long long bytes = static_cast<long long>(options.Int("mebibytes", 50)) * 1024 * 1024;
    const int lineLength = options.Int("line-length", 100);
    const int settleS = options.Int("settle", 3);
    const bool window = options.Int("window", 1) != 0;
    const std::string pre = options.Text("prefix", "gui_");
    // 0 selects the variant with one endless line. 1 is refused because such a line would have no
    // x in it, just its line end.
    if (bytes <= 0 || lineLength < 0 || lineLength == 1)
        throw std::invalid_argument("--mebibytes must be positive and --line-length 0 or at least 2");

    bench::ScratchDir work("gui-big-output");
    const std::string checkout = work / "checkout";
    const std::string stampPath = work / "stamp";
    bench::MakeDir(work / "config");
    bench::MakeDir(work / "results");
    bench::MakeDir(checkout + "/spec");
    bench::WriteFakePytest(work / "tools");
    // For length 0, tr turns zero bytes into x, which gives the full byte count without a single
    // line end. Otherwise yes repeats length minus one x's and a line end: 100 gives 99 x's and
    // the end. In both cases head sets the exact number of bytes.
    bench::WriteFile(checkout + "/spec/test_big.py",
                     bench::ScriptStartStamp() +
                         (lineLength == 0 ? "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' x\n"
                                          : "yes '" + std::string(lineLength - 1, 'x') + "' 2>/dev/null | head -c " +
                                                std::to_string(bytes) + "\n") +
                         "printf '%s' '" +
                         bench::PassingJUnit() + "' > \"$OUT\"\n" + bench::ScriptExitStamp(stampPath));

    // No build until the agent is up and its memory has settled; then one build of one test.
    json scenario = bench::ScenarioWithBuild(checkout, {"test_big.py"});
    // The build is kept aside and the scenario gets null in its place; SetBuild puts it back once
    // the memory before the test has been read.
    const json build = scenario["build"];
    scenario["build"] = nullptr;
    FakeBuildServer server(scenario);
    server.Start();
    bench::RequestClock clock(server);
    bench::WriteFile(work / "config/agent-config.xml",
                     AgentConfigXml(server.Url(), work / "results", work / "tools", 5, 2), 0600);

    bench::AgentProcess agent(program, work / "config", work / "agent");
    if (!WaitForFirstPoll(clock, agent, 30000)) {
        ShowAgentOutput(work / "agent");
        bench::Missing(pre + "big_output_start_to_report_ms", "the agent did not poll the server within 30 s");
        return 1;
    }
    WindowPing ping;
    // With --window 0 the search and the ping are skipped. The trial ping makes sure that the
    // window found really answers, so that the watch does not spend its 300 s on one that never
    // will.
    const bool pingable = window && ping.FindWindowOf(agent.Pid(), 10000) && ping.Ping(10000) >= 0;
    Sleep(settleS * 1000);
    const long rssBeforeKb = bench::ProcStatusKb(agent.Pid(), "VmRSS");
    // The high-water mark covers the whole life of the process. Reading it here as well shows
    // whether the final peak came from the test or already from start-up.
    const long peakBeforeKb = bench::ProcStatusKb(agent.Pid(), "VmHWM");

    // Declared after ping, so on leaving the function it is destroyed first and its thread is
    // joined before the X connection closes.
    std::unique_ptr<PingWatch> watch;
    // Started before the build is offered, so that the pings cover the run from its first moment.
    if (pingable) watch = std::make_unique<PingWatch>(ping);
    server.SetBuild(build);

    // Until the result has arrived, then until the agent has gone quiet (no CPU time used for 2 s).
    auto accepted = [](const std::vector<bench::RequestClock::Stamp>& stamps) {
        for (const auto& stamp : stamps)
            if (stamp.request.value("endpoint", "") == FakeBuildServer::Report &&
                bench::AnswerContent(stamp.request) == "OK")
                return true;
        return false;
    };
    const auto handedOut = std::chrono::steady_clock::now();
    bool reported = false;
    // Gives up after 600 s, or within about one 200 ms slice of the agent ending.
    while (!reported && agent.Running() && SecondsSince(handedOut) < 600)
        reported = clock.WaitFor(accepted, 200);
    const long rssAtReportKb = bench::ProcStatusKb(agent.Pid(), "VmRSS");
    const auto reportSeen = std::chrono::steady_clock::now();
    long long ticks = bench::ProcCpuTicks(agent.Pid());
    // Starts at the moment the report was seen, so an agent that does nothing more gives a time to
    // quiet of about 0.
    auto lastBusy = std::chrono::steady_clock::now();
    while (reported && agent.Running() && SecondsSince(lastBusy) < 2.0 && SecondsSince(reportSeen) < 300) {
        Sleep(100);
        const long long now = bench::ProcCpuTicks(agent.Pid());
        // Compares with the reading 100 ms earlier and lets one tick pass, so that light
        // background work such as polling does not count as busy. An agent that works on for 1.5 s
        // after the report moves lastBusy to 1500 ms; the loop then ends about 2 s later, and
        // those 2 s are not part of the figure.
        if (now - ticks > 1) lastBusy = std::chrono::steady_clock::now();
        ticks = now;
    }
    const double reportToQuietMs = std::chrono::duration<double, std::milli>(lastBusy - reportSeen).count();
    const long peakKb = bench::ProcStatusKb(agent.Pid(), "VmHWM");
    const long rssAfterKb = bench::ProcStatusKb(agent.Pid(), "VmRSS");
    // Has to come before the agent is stopped: its window would vanish with it, and the ping in
    // flight would wait in vain and mark the watch as failed.
    if (watch) watch->Finish();
    // Asked before Stop, so that the end brought about here is not taken for the agent ending by
    // itself.
    const bool alive = agent.Running();
    agent.Stop();

    int64_t reportUs = -1;
    // Goes through all reports without a break, so the last accepted one sets the time.
    for (const auto& stamp : clock.Stamps(FakeBuildServer::Report))
        if (bench::AnswerContent(stamp.request) == "OK") reportUs = stamp.realtimeUs;
    int64_t startUs, exitUs;
    std::tie(startUs, exitUs) = bench::ReadStamps(stampPath);
    if (!reported || !alive || reportUs < 0 || startUs < 0) {
        ShowAgentOutput(work / "agent");
        bench::Missing(pre + "big_output_start_to_report_ms",
                       !alive ? "the agent ended" : "no accepted result at the server within 600 s");
        return 1;
    }

    bench::Figure(pre + "big_output_bytes", static_cast<double>(bytes), 0,
                  (lineLength == 0 ? std::string("one line without a line end")
                                   : std::to_string(lineLength) + "-byte lines"));
    bench::Figure(pre + "big_output_start_to_report_ms", (reportUs - startUs) / 1000.0, 0,
                  "the test's first line to its result at the server; target: no stall");
    bench::Figure(pre + "big_output_test_script_run_ms", (exitUs - startUs) / 1000.0, 0);
    bench::Figure(pre + "big_output_exit_to_report_ms", (reportUs - exitUs) / 1000.0, 0);
    bench::Figure(pre + "big_output_report_to_quiet_ms", reportToQuietMs, 0,
                  "the agent kept using CPU this long after the result was posted; target <= 2000");
    // A missing ping figure does not fail the run: the other figures still hold and 0 is returned.
    // With --window 0 there is neither a figure nor a note that it is missing.
    if (watch && !watch->Failed())
        bench::Figure(pre + "big_output_longest_unanswered_ping_ms", watch->SlowestMs(), 0,
                      "longest time the window took to answer a ping (" + std::to_string(watch->Count()) +
                          " pings); target <= 200");
    else if (window)
        bench::Missing(pre + "big_output_longest_unanswered_ping_ms",
                       pingable ? "a ping went unanswered for 300 s" : "the window did not answer pings");
    bench::Figure(pre + "agent_rss_before_test_mib", rssBeforeKb / kMiB, 1);
    bench::Figure(pre + "agent_peak_before_test_mib", peakBeforeKb / kMiB, 1, "VmHWM from start-up");
    bench::Figure(pre + "agent_rss_at_report_mib", rssAtReportKb / kMiB, 1);
    bench::Figure(pre + "agent_peak_mib", peakKb / kMiB, 1,
                  window ? "VmHWM; target < 100 whatever the output (the page spools it)"
                         : "VmHWM; target < 64 whatever the output (only its end is kept)");
    // Measured from the resident memory just before the build was offered, not from the earlier
    // peak. A start-up peak above that level is therefore part of this figure; compare it with
    // agent_peak_before_test_mib.
    bench::Figure(pre + "agent_peak_growth_mib", (peakKb - rssBeforeKb) / kMiB, 1,
                  "peak minus the resident memory before the test");
    bench::Figure(pre + "agent_rss_after_mib", rssAfterKb / kMiB, 1,
                  window ? "once quiet; the page still shows the output" : "once quiet");
    return 0;
}

// Here the build is on offer from the start, since the figures are gaps between stamps within the
// build and do not depend on a settled agent. The server's stamps and those the tests wrote are
// joined by AnalyseOverhead after the run.
int RunOverhead(const bench::Options& options, const std::string& program) {
    const int testCount = options.Int("tests", 30);
    const int buildCheckS = options.Int("build-check-interval", 2);
    if (testCount < 1) throw std::invalid_argument("--tests must be at least 1");
    // The build thread's rule: the interval in ms, or 5000 outside 2-30 s.
    const double intervalMs = (buildCheckS < 2 || buildCheckS > 30) ? 5000.0 : buildCheckS * 1000.0;

    bench::ScratchDir work("gui-overhead");
    const std::string checkout = work / "checkout";
    const std::string stamps = work / "stamps";
    bench::MakeDir(work / "config");
    bench::MakeDir(work / "results");
    bench::WriteFakePytest(work / "tools");
    // WriteTrivialTests runs while the argument is built, so the scripts are on disk before the
    // server can hand out their names.
    FakeBuildServer server(
        bench::ScenarioWithBuild(checkout, bench::WriteTrivialTests(checkout, stamps, testCount)));
    server.Start();
    bench::RequestClock clock(server);
    bench::WriteFile(work / "config/agent-config.xml",
                     AgentConfigXml(server.Url(), work / "results", work / "tools", 5, buildCheckS), 0600);

    bench::AgentProcess agent(program, work / "config", work / "agent");
    // Done when the build thread has asked for a test after the last one was handed out.
    auto askedPastTheEnd = [](const std::vector<bench::RequestClock::Stamp>& all) {
        // The answer "Invalid|nil" to a next-test request is taken as the sign that no test is
        // left. Waiting for it, and not just for the last report, also gets the request that
        // follows the last result into the stamps.
        for (const auto& stamp : all)
            if (stamp.request.value("endpoint", "") == FakeBuildServer::NextTest &&
                bench::AnswerContent(stamp.request) == "Invalid|nil")
                return true;
        return false;
    };
    const auto start = std::chrono::steady_clock::now();
    // Allows each test two intervals and 3 s, plus 60 s for start-up. With 30 tests and 2 s that
    // is 30 * (4000 + 3000) / 1000 + 60 = 270 s.
    const double timeoutS = testCount * (2 * intervalMs + 3000) / 1000.0 + 60;
    bool done = false;
    while (!done && agent.Running() && SecondsSince(start) < timeoutS)
        done = clock.WaitFor(askedPastTheEnd, 200);
    const bool alive = agent.Running();
    agent.Stop();

    const bench::OverheadFigures figures = bench::AnalyseOverhead(clock.Stamps(), stamps, intervalMs);
    // Figures from part of the tests would not be comparable between runs, so one test without a
    // measured report is enough to print none at all.
    if (!done || figures.exitToReport.size() != static_cast<size_t>(testCount)) {
        ShowAgentOutput(work / "agent");
        bench::Missing("gui_overhead_exit_to_report_median_ms",
                       "only " + std::to_string(figures.exitToReport.size()) + " of " +
                           std::to_string(testCount) + " tests were measured" +
                           (alive ? "" : "; the agent ended"));
        return 1;
    }
    bench::PrintOverhead("gui_overhead_", figures, intervalMs);
    return 0;
}

// Checks the options and picks the mode. The two runs that need no window are chosen before
// DISPLAY is looked at, so they work on a machine without an X server; the modes below it need
// one.
int Run(int argc, char** argv) {
    bench::Options options(argc, argv,
                           {"agent", "mode", "seconds", "settle", "mebibytes", "line-length",
                            "idle-check-interval", "build-check-interval", "tests", "smaps-copy", "window", "prefix"});
    const std::string program = options.Text("agent", "");
    const std::string mode = options.Text("mode", "");
    if (program.empty() || access(program.c_str(), X_OK) != 0)
        throw std::invalid_argument("--agent must name the tandrel-agent program");
    // Without this, writing to a connection that the agent has closed, for instance when it is
    // stopped, would kill the bench by signal; now the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    if (mode == "idle-headless") return RunIdle(options, program, true);
    if (mode == "big-output" && options.Int("window", 1) == 0) return RunBigOutput(options, program);
    if (!std::getenv("DISPLAY")) throw std::invalid_argument("no DISPLAY: run under scripts/with-xvfb");
    if (mode == "idle") return RunIdle(options, program, false);
    if (mode == "big-output") return RunBigOutput(options, program);
    if (mode == "overhead") return RunOverhead(options, program);
    throw std::invalid_argument("--mode must be idle, big-output or overhead");
}

}  // namespace

int main(int argc, char** argv) { return bench::RunMain("bench_gui_agent", Run, argc, argv); }
