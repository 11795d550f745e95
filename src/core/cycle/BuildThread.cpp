/*
 * Fetches the tests of the current build from a joinable worker thread until the cycle requests a
 * stop. A pass asks the server only while the cycle is started, has a build id above zero and is
 * Ready. The answer's last piece is either "nil", which leads to the build-completed check, or a
 * spec id that is parsed and handed to the cycle with the first piece. A failed fetch or a bad id
 * ends that request but not the thread, which then posts its online state and sleeps.
 */
#include "core/cycle/BuildThread.h"

#include <wx/log.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/cycle/AgentStatus.h"
#include "core/cycle/BuildCycle.h"
#include "core/log/Console.h"
#include "core/log/LogText.h"
#include "core/server/TandrelIntegration.h"

BuildThread::BuildThread(BuildCycle& cycle) : wxThread(wxTHREAD_JOINABLE), m_cycle(cycle) {}

// The product is formed in 64 bits, so a huge setting cannot overflow before the range check. 2
// and 30 seconds are kept as 2000 and 30000 ms; 1 and 31 both give 5000.
int BuildThread::Interval(int seconds) {
    long long ms = static_cast<long long>(seconds) * 1000;
    return (ms < 2000 || ms > 30000) ? 5000 : static_cast<int>(ms);
}

int64_t BuildThread::ParseSpecId(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll leaves errno alone on success, so an ERANGE left by an earlier call would reject a
    // good id.
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin) throw std::invalid_argument("spec id is not a number: " + CutForLog(text));
    // strtoll saturates; a saturated value would post the result under some other id.
    if (errno == ERANGE) throw std::out_of_range("spec id out of range: " + CutForLog(text));
    return static_cast<int64_t>(value);
}

wxThread::ExitCode BuildThread::Entry() {
    PrintOut("[BUILD] thread starting ...\n");
    // Read once: a later change of the setting does not reach this running loop.
    const int interval = Interval(m_cycle.Settings().build_check_interval);
    while (!m_cycle.StopRequested()) {
        if (m_cycle.Started() && m_cycle.CurrentBuild().build_id > 0 && m_cycle.State() == AgentStatus::Ready) {
            try {
                FetchNextTest(interval);
            } catch (...) {
                PrintOut("{BuildThread} exception thrown !\n\n");
            }
        }
        m_cycle.PostServerOnline("true");
        std::this_thread::yield();
        m_cycle.SleepBuildInterval(interval);
    }
    return nullptr;
}

void BuildThread::FetchNextTest(int interval) {
    AgentSettings settings = m_cycle.Settings();
    int64_t buildId = m_cycle.CurrentBuild().build_id;
    std::vector<std::string> pieces;
    try {
        pieces = GetNextTest(settings.url, settings.name, buildId, [this](const std::string& error) {
            if (m_cycle.State() == AgentStatus::Idle) m_cycle.PostStatusMessage(error);
            // rfind from position 0 is a prefix test; other errors get no log line here.
            if (error.rfind("Answer larger than", 0) == 0) {
                wxLogMessage("[WARN] next test request failed: %s", wxString::FromUTF8(error));
                m_cycle.PostLogLine("[ WARN]: Next test request failed: " + error);
            }
        });
    } catch (...) {
        wxLogMessage("[WARN] failed to retrieve next test, will try again later");
        return;
    }
    // front() and back() need a non-empty vector, and a single piece would serve as both name and
    // id.
    if (pieces.size() < 2) return;
    const std::string& first = pieces.front();
    const std::string& last = pieces.back();
    if (first == "Invalid" || last == "nil") {
        PrintOut("[BUILD] (" + m_cycle.State() + ") {Check Interval} << " + std::to_string(interval) +
                 "| No valid tests" + CutForLog(first) + "|" + CutForLog(last) + "\n");
        m_cycle.CheckBuildCompleted();
        return;
    }
    int64_t specId = 0;
    try {
        specId = ParseSpecId(last);
    } catch (const std::exception& e) {
        // Running the test would post its result under an id the server never gave: skip it,
        // and say so where the user looks.
        const std::string line = "Test " + CutForLog(first) + " skipped: its " + e.what();
        wxLogMessage("[WARN] %s", wxString::FromUTF8(line));
        PrintErr("[WARN] " + line + "\n");
        m_cycle.PostLogLine("[ WARN]: " + line);
        return;
    }
    m_cycle.PrepareTestExecution(specId, first);
}
