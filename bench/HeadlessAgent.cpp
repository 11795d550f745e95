#include "HeadlessAgent.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/timer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace bench {

namespace {

std::FILE* g_log = nullptr;
constexpr int kTickMs = 50;

void PrintAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                 const wxString& msg) {
    std::fprintf(stderr, "wx assertion failed at %s:%d in %s: %s %s\n", file.utf8_str().data(), line,
                 func.utf8_str().data(), cond.utf8_str().data(), msg.utf8_str().data());
}

// Ends the loop once the condition holds or time is up, and notes the longest pause between two
// of its own ticks.
class LoopStopper : public wxTimer {
  public:
    LoopStopper(wxEventLoopBase& loop, const std::function<bool()>& pred,
                std::chrono::steady_clock::time_point end)
        : m_loop(loop), m_pred(pred), m_end(end), m_last(std::chrono::steady_clock::now()) {}

    void Notify() override {
        const auto now = std::chrono::steady_clock::now();
        m_maxGapMs = std::max(m_maxGapMs, std::chrono::duration<double, std::milli>(now - m_last).count());
        m_last = now;
        if (m_pred() || now >= m_end) m_loop.Exit();
    }
    double MaxGapMs() const { return m_maxGapMs; }

  private:
    wxEventLoopBase& m_loop;
    const std::function<bool()>& m_pred;
    std::chrono::steady_clock::time_point m_end;
    std::chrono::steady_clock::time_point m_last;
    double m_maxGapMs = 0;
};

}  // namespace

ConsoleApp::ConsoleApp(int argc, char** argv, const std::string& logPath) {
    wxApp::SetInstance(new wxAppConsole);
    // The benchmark's own options are not wx's: give wx the program name only.
    int wxArgc = argc > 0 ? 1 : 0;
    if (!wxEntryStart(wxArgc, argv)) throw std::runtime_error("cannot start the wx console application");
    wxTheApp->SetAppName("tandrel-agent");
    wxTheApp->CallOnInit();
    g_log = std::fopen(logPath.c_str(), "w");
    delete wxLog::SetActiveTarget(new wxLogStderr(g_log ? g_log : stderr));
    wxSetAssertHandler(PrintAssert);
}

ConsoleApp::~ConsoleApp() {
    wxLog::FlushActive();
    delete wxLog::SetActiveTarget(nullptr);
    wxTheApp->OnExit();
    wxEntryCleanup();
    if (g_log) std::fclose(g_log);
    g_log = nullptr;
}

bool RunLoopUntil(const std::function<bool()>& pred, int timeoutMs, double* maxGapMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (maxGapMs) *maxGapMs = 0;
    if (pred()) return true;
    wxEventLoop loop;
    wxEventLoopActivator activate(&loop);
    LoopStopper stopper(loop, pred, end);
    // Not shorter: wx's console loop polls without sleeping during the last millisecond before a
    // timer is due, so a short period would keep a core busy and disturb what is measured.
    stopper.Start(kTickMs);
    loop.Run();
    stopper.Stop();
    if (wxTheApp) wxTheApp->ProcessPendingEvents();
    if (maxGapMs) *maxGapMs = stopper.MaxGapMs();
    return pred();
}

size_t KeepingView::CountLog(const std::string& level, const std::string& text) const {
    return static_cast<size_t>(std::count(logLines.begin(), logLines.end(), std::make_pair(level, text)));
}

AgentSettings BenchSettings(const std::string& url, const std::string& toolsDir,
                            const std::string& resultsDir, int buildCheckIntervalS, int idleCheckIntervalS) {
    AgentSettings s;
    s.url = url;
    s.name = "bench-agent";
    s.idle_check_interval = idleCheckIntervalS;
    s.build_check_interval = buildCheckIntervalS;
    s.test_results_dir = resultsDir;
    s.execution_path = toolsDir + ":/usr/bin:/bin";
    s.temp_directory = "/tmp";
    s.archive = false;
    s.environment_variables = {{"shop", "SHOP_TOKEN", "t", 0}};
    s.pre_build_commands.resize(6);
    return s;
}

}  // namespace bench
