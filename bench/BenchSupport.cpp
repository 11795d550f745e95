/*
 * Gives the benchmark programs their common footing: it prints figures, reads options, clocks and
 * /proc, prepares scratch files and stamped test scripts, and timestamps the requests a fake build
 * server records. The test scripts write their own start and exit times with bash, and
 * RequestClock takes the matching times in this process, so both sides can be subtracted from each
 * other. RequestClock runs a watcher thread that copies new requests into a list guarded by its
 * own mutex. Figure lines go to one shared stream, which is plain stdout until
 * ReserveStdoutForFigures has run; call that before anything prints.
 */
#include "BenchSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "FakeBuildServer.h"

namespace bench {

namespace {
// Null until ReserveStdoutForFigures succeeds; from then on a stream on the duplicate of the
// original standard output.
std::FILE* g_figures = nullptr;

std::FILE* FigureStream() { return g_figures ? g_figures : stdout; }
}  // namespace

// ---- figures --------------------------------------------------------------------------------

void ReserveStdoutForFigures(const std::string& consolePath) {
    // Text still buffered in stdout belongs to the old target; without this flush it would come
    // out in the console file after fd 1 is switched.
    std::fflush(stdout);
    // Close-on-exec, so that test processes never write into the figures.
    int kept = fcntl(1, F_DUPFD_CLOEXEC, 3);
    int console = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (kept < 0 || console < 0) throw std::runtime_error("cannot open file " + consolePath);
    // dup2 does not carry close-on-exec over to fd 1, so child processes still inherit the console
    // file as their standard output, while the figures descriptor closes on exec.
    dup2(console, 1);
    close(console);
    g_figures = fdopen(kept, "w");
    if (!g_figures) throw std::runtime_error("cannot keep the standard output for figures");
    std::setvbuf(g_figures, nullptr, _IOLBF, 0);
}

void Figure(const std::string& name, double value, int decimals, const std::string& note) {
    // The decimals argument is the printf precision: 12.34 with decimals 1 prints as "name 12.3".
    // A NAN from an empty sample list prints as text in the same place.
    if (note.empty())
        std::fprintf(FigureStream(), "%s %.*f\n", name.c_str(), decimals, value);
    else
        std::fprintf(FigureStream(), "%s %.*f (%s)\n", name.c_str(), decimals, value, note.c_str());
    // Flushed line by line, so that figures already taken reach a pipe or file even if the
    // benchmark dies later.
    std::fflush(FigureStream());
}

void Missing(const std::string& name, const std::string& why) {
    std::fprintf(FigureStream(), "%s n/a (%s)\n", name.c_str(), why.c_str());
    std::fflush(FigureStream());
    std::fprintf(stderr, "%s: not measured: %s\n", name.c_str(), why.c_str());
}

// Takes a copy because it sorts. For 4, 1, 3, 2 the sorted middle pair is 2 and 3, giving 2.5; an
// odd count returns the middle value itself. An empty list gives NAN.
double Median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    // Ranks count from 1. With five values and p 50, 2.5 rounds up to rank 3, which is values[2].
    // The clamp turns the rank 0 of p = 0 into the smallest value and keeps the index inside the
    // list.
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    rank = std::clamp<size_t>(rank, 1, values.size());
    return values[rank - 1];
}

double Max(const std::vector<double>& values) {
    return values.empty() ? NAN : *std::max_element(values.begin(), values.end());
}

// ---- command line ---------------------------------------------------------------------------

Options::Options(int argc, char** argv, const std::vector<std::string>& known) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0 || std::find(known.begin(), known.end(), arg.substr(2)) == known.end())
            throw std::invalid_argument("unknown option " + arg);
        // The next argument is taken as the value whatever it looks like, even if it starts with
        // "--". If an option is given twice, the later value replaces the earlier one.
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        m_values[arg.substr(2)] = argv[++i];
    }
}

int Options::Int(const std::string& name, int fallback) const {
    auto it = m_values.find(name);
    if (it == m_values.end()) return fallback;
    try {
        // stoi throws different exceptions for text without a number and for a number out of
        // range; both become one message that names the option.
        return std::stoi(it->second);
    } catch (const std::exception&) {
        throw std::invalid_argument("--" + name + " needs a whole number, not " + it->second);
    }
}

double Options::Double(const std::string& name, double fallback) const {
    auto it = m_values.find(name);
    if (it == m_values.end()) return fallback;
    try {
        return std::stod(it->second);
    } catch (const std::exception&) {
        throw std::invalid_argument("--" + name + " needs a number, not " + it->second);
    }
}

std::string Options::Text(const std::string& name, const std::string& fallback) const {
    auto it = m_values.find(name);
    return it == m_values.end() ? fallback : it->second;
}

// ---- clocks ---------------------------------------------------------------------------------

int64_t RealtimeMicros() {
    // Comparable with stamps taken by other processes such as the test scripts, but it can jump
    // when the system clock is adjusted.
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// For intervals within this process; clock adjustments do not affect it, and its absolute value
// means nothing to a script's stamps.
int64_t SteadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t ParseEpochMicros(const std::string& text) {
    // The decimal mark follows the locale of the shell; both marks are accepted.
    const size_t mark = text.find_first_of(".,");
    // A mark at position 0 would leave no digits for the seconds, so it is refused along with text
    // that has no mark.
    if (mark == std::string::npos || mark == 0) return -1;
    const std::string seconds = text.substr(0, mark);
    std::string fraction = text.substr(mark + 1);
    if (seconds.find_first_not_of("0123456789") != std::string::npos || fraction.empty() ||
        fraction.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    // Pads or cuts the fraction to six digits so that it counts microseconds: "12.5" becomes 12
    // and "500000", hence 12500000.
    fraction = (fraction + "000000").substr(0, 6);
    return std::stoll(seconds) * 1000000 + std::stoll(fraction);
}

// ---- processes ------------------------------------------------------------------------------

namespace {
std::string ProcPath(pid_t pid, const char* file) {
    return pid == 0 ? std::string("/proc/self/") + file : "/proc/" + std::to_string(pid) + "/" + file;
}
}  // namespace

long ProcStatusKb(pid_t pid, const std::string& field) { return ProcFieldKb(pid, "status", field); }

long ProcFieldKb(pid_t pid, const std::string& file, const std::string& field) {
    std::ifstream in(ProcPath(pid, file.c_str()));
    std::string line;
    // The colon makes the match exact: "Rss" must not pick up a line that starts with "Rss_File:".
    const std::string prefix = field + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        // strtol skips the blanks after the colon and stops at the unit.
        return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}

long long ProcCpuTicks(pid_t pid) {
    const std::string stat = ReadFile(ProcPath(pid, "stat"));
    // The command name stands in parentheses and may itself contain blanks or ")", so the fields
    // are counted from the last ")".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> tokens;
    for (std::string token; fields >> token;) tokens.push_back(token);
    // Field 3 (state) is the first token after the command name; utime and stime are 14 and 15.
    if (tokens.size() < 13) return -1;
    // Token i is field i + 3, so 11 and 12 are fields 14 and 15.
    return std::stoll(tokens[11]) + std::stoll(tokens[12]);
}

// The divisor for ProcCpuTicks: at 100 ticks per second, 250 ticks are 2.5 seconds of CPU time.
double ClockTicksPerSecond() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

double LoadAverage1() {
    double load[1] = {NAN};
    return getloadavg(load, 1) == 1 ? load[0] : NAN;
}

// ---- files ----------------------------------------------------------------------------------

ScratchDir::ScratchDir(const std::string& tag) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tandrel-bench-" + tag + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so the string holds the real folder name only
    // after this call.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create folder " + tmpl);
    m_path = tmpl;
}

ScratchDir::~ScratchDir() {
    if (std::getenv("TANDREL_BENCH_KEEP")) {
        std::fprintf(stderr, "kept %s\n", m_path.c_str());
        return;
    }
    // The error_code overload keeps remove_all from throwing a filesystem error out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

void MakeDir(const std::string& path) {
    std::error_code ec;
    // A folder that already exists is not an error, and missing parents are created too.
    std::filesystem::create_directories(path, ec);
    if (ec) throw std::runtime_error("cannot create folder " + path + ": " + ec.message());
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) throw std::runtime_error("cannot write file " + path);
    }
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened reads as an empty string; ProcCpuTicks and ReadStamps turn that
// into their -1 results.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The last argument other than --junit-xml= is taken as the script. The exec makes the script's
// bash take over the same process, so the exit the agent waits for is the script's own.
void WriteFakePytest(const std::string& folder) {
    MakeDir(folder);
    WriteFile(folder + "/pytest",
              "#!/bin/bash\n"
              "# pytest stand-in: runs the test script with bash, OUT naming the JUnit file asked for.\n"
              "out=\"\"\n"
              "script=\"\"\n"
              "for arg in \"$@\"; do\n"
              "  case \"$arg\" in\n"
              "    --junit-xml=*) out=\"${arg#--junit-xml=}\" ;;\n"
              "    *) script=\"$arg\" ;;\n"
              "  esac\n"
              "done\n"
              "OUT=\"$out\" exec /bin/bash \"$script\"\n",
              0755);
}

// Keeps the start time in a shell variable; the line from ScriptExitStamp later writes it out, so
// a script needs both, in this order.
std::string ScriptStartStamp() { return "bench_start=$EPOCHREALTIME\n"; }

// The path is put between single quotes and must not contain one itself.
std::string ScriptExitStamp(const std::string& stampPath) {
    return "printf '%s %s\\n' \"$bench_start\" \"$EPOCHREALTIME\" > '" + stampPath + "'\n";
}

std::pair<int64_t, int64_t> ReadStamps(const std::string& stampPath) {
    std::istringstream in(ReadFile(stampPath));
    std::string start, exit;
    // A missing file or one with a single word gives -1 for both; a stamp that does not parse
    // gives -1 for its own side only.
    if (!(in >> start >> exit)) return {-1, -1};
    return {ParseEpochMicros(start), ParseEpochMicros(exit)};
}

// The text contains no single quotes, which WriteTrivialTests relies on when it places the
// document inside a single-quoted shell string.
std::string PassingJUnit(int tests) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuite name=\"bench\" tests=\"" +
                      std::to_string(tests) +
                      "\" failures=\"0\" errors=\"0\" time=\"0.001\" timestamp=\"2024-01-02T03:04:05\">\n";
    for (int i = 0; i < tests; ++i)
        xml += "  <testcase classname=\"bench\" name=\"test_" + std::to_string(i) + "\" time=\"0.001\"/>\n";
    return xml + "</testsuite>\n";
}

// ---- the fake build server as seen from outside -----------------------------------------------

RequestClock::RequestClock(const FakeBuildServer& server) : m_server(server) {
    // Started in the constructor's body, when all the members that Watch uses are initialised.
    m_thread = std::thread([this] { Watch(); });
}

RequestClock::~RequestClock() {
    // The thread uses the other members and the server, so it must be joined before they go; the
    // server has to outlive this object.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

void RequestClock::Watch() {
    while (!m_stop) {
        // The predicate runs under the server's lock each time it records a request.
        m_server.WaitForRequests(
            [this](const std::vector<nlohmann::json>& requests) {
                if (requests.size() > m_seen) {
                    // Both clocks are read before taking m_mutex, so that waiting for a reader
                    // does not shift the stamps. Requests found in the same call share one pair of
                    // readings, and m_seen keeps earlier ones from being stamped twice.
                    const int64_t realtime = RealtimeMicros();
                    const int64_t steady = SteadyMicros();
                    std::lock_guard<std::mutex> lock(m_mutex);
                    for (; m_seen < requests.size(); ++m_seen)
                        m_stamps.push_back({realtime, steady, requests[m_seen]});
                    m_changed.notify_all();
                }
                return m_stop.load();
            },
            100);
    }
}

std::vector<RequestClock::Stamp> RequestClock::Stamps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stamps;
}

std::vector<RequestClock::Stamp> RequestClock::Stamps(const std::string& endpoint) const {
    std::vector<Stamp> matching;
    // Works on the copy that Stamps() returns, so m_mutex is not held while filtering.
    for (const Stamp& stamp : Stamps())
        if (stamp.request.value("endpoint", "") == endpoint) matching.push_back(stamp);
    return matching;
}

bool RequestClock::WaitFor(const std::function<bool(const std::vector<Stamp>&)>& pred, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // pred runs with m_mutex held, so it must use the list it is given; calling Stamps() on the
    // same clock from inside it would deadlock.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_stamps); });
}

std::string PartContent(const nlohmann::json& request, const std::string& name) {
    // The key must be checked first: operator[] on a const json object may not be used with a
    // missing key.
    if (!request.contains("parts")) return {};
    for (const auto& part : request["parts"])
        if (part.value("name", "") == name) return part.value("content", "");
    return {};
}

std::string AnswerContent(const nlohmann::json& request) {
    if (!request.contains("answer")) return {};
    return request["answer"].value("content", "");
}

nlohmann::json ScenarioWithBuild(const std::string& checkout, const std::vector<std::string>& specFiles) {
    nlohmann::json tests = nlohmann::json::array();
    // Ids count from 100, so the third spec file gets 102. WriteTrivialTests names its stamp files
    // by the same rule, and the two must stay in step.
    for (size_t i = 0; i < specFiles.size(); ++i)
        tests.push_back({{"spec_file", specFiles[i]}, {"spec_id", 100 + static_cast<int>(i)}});
    return {{"build",
             {{"build_id", 7},
              {"mode", "functional_testing"},
              {"app_name", "shop"},
              {"test_syntax_framework", "pytest"},
              {"agent_work_dir", checkout},
              {"ui_tests_dir", "spec"},
              {"agents_count", 1}}},
            {"tests", tests},
            {"no_build", {{"error", "None"}}}};
}

int RunMain(const char* name, int (*body)(int, char**), int argc, char** argv) {
    try {
        // The body's own return value becomes the result; only exceptions derived from
        // std::exception are turned into code 2.
        return body(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 2;
    }
}

}  // namespace bench
