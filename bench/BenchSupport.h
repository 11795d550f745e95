// Helpers shared by the benchmark programs: figure lines, statistics, clocks, /proc readings,
// scratch folders, and a clock that stamps each request the fake build server receives.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

class FakeBuildServer;

namespace bench {

// ---- figures --------------------------------------------------------------------------------

// Keeps the program's standard output for figure lines and sends everything else written to
// fd 1 (the agent code prints its console lines there) to consolePath.
void ReserveStdoutForFigures(const std::string& consolePath);

// One line: "name value" or "name value (note)". Figures never judge; the note names the target.
void Figure(const std::string& name, double value, int decimals, const std::string& note = "");
// A line that says why a figure could not be measured; goes with the figures so that a reader
// sees the gap, and to standard error.
void Missing(const std::string& name, const std::string& why);

double Median(std::vector<double> values);
// Nearest-rank percentile, p in [0, 100].
double Percentile(std::vector<double> values, double p);
double Max(const std::vector<double>& values);

// ---- command line ---------------------------------------------------------------------------

// "--name value" pairs. Throws std::invalid_argument for an option not in `known`, a missing or
// unreadable value.
class Options {
  public:
    Options(int argc, char** argv, const std::vector<std::string>& known);
    int Int(const std::string& name, int fallback) const;
    double Double(const std::string& name, double fallback) const;
    std::string Text(const std::string& name, const std::string& fallback) const;

  private:
    std::map<std::string, std::string> m_values;
};

// ---- clocks ---------------------------------------------------------------------------------

int64_t RealtimeMicros();  // CLOCK_REALTIME, the clock of `date` and bash's EPOCHREALTIME
int64_t SteadyMicros();
// bash's EPOCHREALTIME text ("1702650000.123456") in microseconds; -1 when it does not parse.
int64_t ParseEpochMicros(const std::string& text);

// ---- processes ------------------------------------------------------------------------------

// A "Vm…:" field of /proc/<pid>/status in kB (pid 0: this process); -1 when missing.
long ProcStatusKb(pid_t pid, const std::string& field);
// A "Name: N kB" field of another /proc/PID file (smaps_rollup: Pss, Rss_File...); -1 when absent.
long ProcFieldKb(pid_t pid, const std::string& file, const std::string& field);
// utime + stime of /proc/<pid>/stat in clock ticks; -1 when unreadable.
long long ProcCpuTicks(pid_t pid);
double ClockTicksPerSecond();
double LoadAverage1();

// ---- files ----------------------------------------------------------------------------------

// A fresh folder under $TMPDIR (or /tmp), removed on destruction unless TANDREL_BENCH_KEEP is set.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& tag);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

void MakeDir(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
std::string ReadFile(const std::string& path);

// Writes a `pytest` stand-in into folder: it runs the test script with bash, OUT naming the JUnit
// file the agent asked for. Scripts can then stamp their own start and exit without a fork.
void WriteFakePytest(const std::string& folder);

// The bash lines a benchmark test script begins and ends with: the start and exit stamps
// (EPOCHREALTIME, microseconds) written to stampPath as "START EXIT" by a shell builtin, as the
// very last thing before bash exits.
std::string ScriptStartStamp();
std::string ScriptExitStamp(const std::string& stampPath);
// Reads such a file: {start, exit} in microseconds, or {-1, -1}.
std::pair<int64_t, int64_t> ReadStamps(const std::string& stampPath);

// A minimal passing JUnit document with one test case.
std::string PassingJUnit(int tests = 1);

// ---- the fake build server as seen from outside -----------------------------------------------

// Stamps every request the server records with this process's clocks, a few microseconds after
// the server recorded it (the server's own stamps are in whole milliseconds). A request is
// recorded once its body has been read, right before the answer is sent.
class RequestClock {
  public:
    struct Stamp {
        int64_t realtimeUs;
        int64_t steadyUs;
        nlohmann::json request;
    };

    explicit RequestClock(const FakeBuildServer& server);
    ~RequestClock();
    RequestClock(const RequestClock&) = delete;
    RequestClock& operator=(const RequestClock&) = delete;

    std::vector<Stamp> Stamps() const;
    std::vector<Stamp> Stamps(const std::string& endpoint) const;
    // Waits until pred(stamps so far) holds; false after the timeout.
    bool WaitFor(const std::function<bool(const std::vector<Stamp>&)>& pred, int timeoutMs) const;

  private:
    void Watch();

    const FakeBuildServer& m_server;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Stamp> m_stamps;
    size_t m_seen = 0;
    std::thread m_thread;
};

// The content of a multipart part of a recorded request ("" when absent).
std::string PartContent(const nlohmann::json& request, const std::string& name);
// The body the server answered with ("" when not recorded).
std::string AnswerContent(const nlohmann::json& request);

// A scenario with one build (id 7, application "shop") whose tests are the given spec files,
// checked out at checkout/ with the tests in checkout/spec.
nlohmann::json ScenarioWithBuild(const std::string& checkout, const std::vector<std::string>& specFiles);

// Runs a benchmark's body and turns an escaped exception into a message and exit code 2.
int RunMain(const char* name, int (*body)(int, char**), int argc, char** argv);

}  // namespace bench
