// Memory over a long run: the real agent program (window and all) works through a build of many
// tests against the in-process fake build server, every other test printing 100 KB, and its
// resident memory is read from outside after the first 100 tests and at the end. Run it on an X
// display (scripts/with-xvfb).
//
//   bench_memory_soak --agent PATH [--tests 1000] [--first 100] [--output-kib 100]
//                     [--build-check-interval 2]
//
// The build thread asks for one test per build-check interval (2 s at the least), so 1000 tests
// take a little over half an hour.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "FakeBuildServer.h"

using nlohmann::json;

namespace {

const double kMiB = 1024.0;

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string ConfigXml(const std::string& url, const std::string& resultsDir, const std::string& toolsDir,
                      int buildCheckS) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <master><url>" + url +
           "</url></master>\n"
           "  <agent start_on_launch=\"true\">\n    <name>soak-agent</name>\n"
           "    <idle_check_interval>5</idle_check_interval>\n"
           "    <build_check_interval>" +
           std::to_string(buildCheckS) +
           "</build_check_interval>\n"
           "    <browser headless=\"true\">chrome</browser>\n"
           "    <test_results_dir archive=\"false\">" +
           resultsDir +
           "</test_results_dir>\n"
           "    <execution_path>" +
           toolsDir +
           ":/usr/bin:/bin</execution_path>\n    <temp_directory>/tmp</temp_directory>\n  </agent>\n"
           "  <build></build>\n  <environment_variables>\n"
           "    <entry app_name=\"shop\" name=\"SHOP_API_TOKEN\" value=\"soak-token-value\"/>\n"
           "  </environment_variables>\n</config>\n";
}

// The agent as a child of this process, stopped with SIGTERM (then SIGKILL) when the object goes.
class Agent {
  public:
    Agent(const std::string& program, const std::string& configDir, const std::string& outputPrefix) {
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("cannot start " + program);
        if (m_pid == 0) {
            for (int sig : {SIGPIPE, SIGINT, SIGQUIT}) signal(sig, SIG_DFL);
            setenv("TANDREL_AGENT_CONFIG_DIR", configDir.c_str(), 1);
            if (!std::freopen((outputPrefix + ".out").c_str(), "w", stdout) ||
                !std::freopen((outputPrefix + ".err").c_str(), "w", stderr))
                _exit(127);
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Agent() { Stop(); }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    pid_t Pid() const { return m_pid; }
    bool Running() {
        if (m_pid <= 0) return false;
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) m_pid = -1;
        return m_pid > 0;
    }
    void Stop() {
        if (!Running()) return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 100 && Running(); ++i) Sleep(100);
        if (Running()) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

  private:
    pid_t m_pid = -1;
};

// Waits until the server has `count` results; false when the agent ended or stalled.
bool WaitForResults(const FakeBuildServer& server, Agent& agent, size_t count, int perTestTimeoutMs) {
    size_t seen = server.RequestCount(FakeBuildServer::Report);
    auto lastProgress = std::chrono::steady_clock::now();
    while (seen < count) {
        if (!agent.Running()) return false;
        server.WaitForRequestCount(FakeBuildServer::Report, count, 500);
        const size_t now = server.RequestCount(FakeBuildServer::Report);
        if (now != seen) {
            seen = now;
            lastProgress = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(perTestTimeoutMs)) {
            return false;
        }
    }
    return true;
}

int Run(int argc, char** argv) {
    bench::Options options(argc, argv, {"agent", "tests", "first", "output-kib", "build-check-interval"});
    const std::string program = options.Text("agent", "");
    const int tests = options.Int("tests", 1000);
    const int first = options.Int("first", 100);
    const int outputKib = options.Int("output-kib", 100);
    const int buildCheckS = options.Int("build-check-interval", 2);
    if (program.empty() || access(program.c_str(), X_OK) != 0)
        throw std::invalid_argument("--agent must name the tandrel-agent program");
    if (!std::getenv("DISPLAY")) throw std::invalid_argument("no DISPLAY: run under scripts/with-xvfb");
    if (first < 1 || tests <= first) throw std::invalid_argument("need 1 <= --first < --tests");
    signal(SIGPIPE, SIG_IGN);

    bench::ScratchDir work("memory-soak");
    const std::string checkout = work / "checkout";
    bench::MakeDir(work / "config");
    bench::MakeDir(work / "results");
    bench::MakeDir(checkout + "/spec");
    bench::WriteFakePytest(work / "tools");
    const std::string junit = "printf '%s' '" + bench::PassingJUnit() + "' > \"$OUT\"\n";
    bench::WriteFile(checkout + "/spec/test_quiet.py", junit);
    bench::WriteFile(checkout + "/spec/test_loud.py", "yes '" + std::string(99, 'x') + "' | head -c " +
                                                          std::to_string(outputKib * 1024) + "\n" + junit);
    std::vector<std::string> specs;
    for (int i = 0; i < tests; ++i) specs.push_back(i % 2 ? "test_loud.py" : "test_quiet.py");
    FakeBuildServer server(bench::ScenarioWithBuild(checkout, specs));
    server.Start();
    bench::WriteFile(work / "config/agent-config.xml",
                     ConfigXml(server.Url(), work / "results", work / "tools", buildCheckS), 0600);

    Agent agent(program, work / "config", work / "agent");
    const int perTestTimeoutMs = 60000 + 3 * buildCheckS * 1000;
    if (!WaitForResults(server, agent, static_cast<size_t>(first), perTestTimeoutMs + 30000)) {
        bench::Missing("memory_soak_rss_after_first_mib", "the agent stopped delivering results");
        return 1;
    }
    const long rssFirstKb = bench::ProcStatusKb(agent.Pid(), "VmRSS");
    std::fprintf(stderr, "memory-soak: %d tests, VmRSS %.1f MiB\n", first, rssFirstKb / kMiB);
    for (int step = first + 100; step <= tests; step += 100) {
        if (!WaitForResults(server, agent, static_cast<size_t>(std::min(step, tests)), perTestTimeoutMs)) {
            bench::Missing("memory_soak_rss_after_all_mib",
                           "the agent stopped delivering results after " +
                               std::to_string(server.RequestCount(FakeBuildServer::Report)) + " tests");
            return 1;
        }
        std::fprintf(stderr, "memory-soak: %d tests, VmRSS %.1f MiB\n", step,
                     bench::ProcStatusKb(agent.Pid(), "VmRSS") / kMiB);
    }
    if (!WaitForResults(server, agent, static_cast<size_t>(tests), perTestTimeoutMs)) {
        bench::Missing("memory_soak_rss_after_all_mib", "the agent stopped delivering results");
        return 1;
    }
    const long rssAllKb = bench::ProcStatusKb(agent.Pid(), "VmRSS");
    const long peakKb = bench::ProcStatusKb(agent.Pid(), "VmHWM");
    agent.Stop();

    const std::string label = std::to_string(first);
    bench::Figure("memory_soak_tests", tests, 0,
                  "every other test prints " + std::to_string(outputKib) + " KiB; the rest are quiet");
    bench::Figure("memory_soak_rss_after_" + label + "_mib", rssFirstKb / kMiB, 1);
    bench::Figure("memory_soak_rss_after_" + std::to_string(tests) + "_mib", rssAllKb / kMiB, 1,
                  "target <= after_" + label + " + 10");
    bench::Figure("memory_soak_growth_mib", (rssAllKb - rssFirstKb) / kMiB, 1, "target <= 10");
    bench::Figure("memory_soak_growth_per_test_kib",
                  static_cast<double>(rssAllKb - rssFirstKb) / (tests - first), 1);
    bench::Figure("memory_soak_peak_mib", peakKb / kMiB, 1, "VmHWM");
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::RunMain("bench_memory_soak", Run, argc, argv); }
