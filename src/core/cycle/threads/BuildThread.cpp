#include "core/cycle/threads/BuildThread.h"
#include "core/threads/WorkerThreadSignals.h"

#include <wx/log.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <optional>
#include <thread>

#include "core/cycle/threads/PollBackoff.h"
#include "core/log/Console.h"
#include "core/log/LogText.h"
#include "core/server/TandrelIntegration.h"

BuildThread::BuildThread(TestRequestPort& cycle) : wxThread(wxTHREAD_JOINABLE), m_cycle(cycle) {}

int BuildThread::Interval(int seconds) {
    long long ms = static_cast<long long>(seconds) * 1000;
    return (ms < 2000 || ms > 30000) ? 5000 : static_cast<int>(ms);
}

int64_t BuildThread::ParseSpecId(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin) throw std::invalid_argument("spec id is not a number: " + CutForLog(text));
    // strtoll saturates; a saturated value would post the result under some other id.
    if (errno == ERANGE) throw std::out_of_range("spec id out of range: " + CutForLog(text));
    return static_cast<int64_t>(value);
}

wxThread::ExitCode BuildThread::Entry() {
    LeaveSignalsToTheLoop();
    PrintOut("[BUILD] thread starting ...\n");
    while (!m_cycle.StopRequested()) {
        // Read each cycle: the pause the status bar allows for is the one taken.
        const AgentSettings settings = m_cycle.Settings();
        const int interval = Interval(settings.build_check_interval);
        // One decision from one reading: started, Ready, a build and no test in progress. The slot
        // stays taken until the request came to nothing or the test's result was handled.
        if (std::optional<BuildAssignment> build = m_cycle.TakeTestSlot()) {
            bool begun = false;
            try {
                begun = FetchNextTest(settings, *build);
            } catch (...) {
                PrintOut("{BuildThread} exception thrown !\n\n");
            }
            if (!begun) m_cycle.ReleaseTestSlot();
        }
        m_cycle.ReportServerState();
        std::this_thread::yield();
        m_cycle.SleepBuildInterval(JitteredPause(interval));
    }
    return nullptr;
}

bool BuildThread::FetchNextTest(const AgentSettings& settings, const BuildAssignment& build) {
    std::vector<std::string> pieces;
    bool failed = false;
    try {
        pieces = GetNextTest(settings.url, settings.name, build.build_id, [this, &failed](const std::string& error) {
            failed = true;
            m_cycle.NoteServerAnswer(false, error);
            if (error.rfind("Answer larger than", 0) == 0 || error.rfind("TLS: ", 0) == 0) {
                wxLogMessage("[WARN] next test request failed: %s", wxString::FromUTF8(error));
                m_cycle.PostLogLine("[ WARN]: Next test request failed: " + error);
            }
        }, settings.tls);
    } catch (...) {
        wxLogMessage("[WARN] failed to retrieve next test, will try again later");
        return false;
    }
    if (!failed) m_cycle.NoteServerAnswer(true, "");
    if (pieces.size() < 2) return false;
    const std::string& first = pieces.front();
    const std::string& last = pieces.back();
    if (first == "Invalid" || last == "nil") {
        PrintOut("[BUILD] No valid tests" + CutForLog(first) + "|" + CutForLog(last) + "\n");
        // Completes the build or gives the slot back itself.
        m_cycle.NoTestLeft(CheckNewBuild(settings), build.build_id);
        return true;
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
        return false;
    }
    // Begins the test or gives the slot back itself.
    m_cycle.TestHandedOut(settings, build, specId, first);
    return true;
}
