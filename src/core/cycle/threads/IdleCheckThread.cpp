#include "core/cycle/threads/IdleCheckThread.h"
#include "core/threads/WorkerThreadSignals.h"

#include <wx/intl.h>
#include <wx/log.h>

#include <exception>
#include <stdexcept>
#include <thread>

#include "core/log/Console.h"
#include "core/server/TandrelIntegration.h"

IdleCheckThread::IdleCheckThread(BuildCheckPort& cycle) : wxThread(wxTHREAD_JOINABLE), m_cycle(cycle) {}

std::set<std::string> IdleCheckThread::SupportedApplications(const AgentSettings& settings) {
    auto names = settings.ApplicationNames();
    return std::set<std::string>(names.begin(), names.end());
}

wxThread::ExitCode IdleCheckThread::Entry() {
    LeaveSignalsToTheLoop();
    PrintOut("[ IDLE] thread starting ...\n");
    AgentSettings settings = m_cycle.Settings();
    m_backoff.SetBase(PollBackoff::BaseInterval(settings.idle_check_interval));
    m_backoff.Reset();
    int interval = PollBackoff::BaseInterval(settings.idle_check_interval);

    while (!m_cycle.StopRequested()) {
        int sleepMs = m_cycle.Started() ? PollOnce(interval) : interval;
        if (sleepMs < 0) continue;  // the poll did its own sleep
        // E: end of cycle.
        std::this_thread::yield();
        if (m_cycle.Snapshot().state != AgentState::Idle) sleepMs = 2 * interval;
        m_cycle.SleepFor(sleepMs);
    }
    return nullptr;
}

int IdleCheckThread::PollOnce(int& interval) {
    AgentSettings settings = m_cycle.Settings();
    m_backoff.SetBase(PollBackoff::BaseInterval(settings.idle_check_interval));

    // C2
    PrintOut("[ IDLE] Checking Interval: " + std::to_string(interval) + "\n");
    const AgentState state = m_cycle.Snapshot().state;
    if (state == AgentState::Prepare) {
        m_cycle.SleepFor(3000);
        return -1;
    }
    // C3
    if (state == AgentState::Idle)
        m_cycle.PostStatusMessage("Check server " + settings.url + " for new build ...");

    // C4
    BuildCheckResult answer;
    try {
        answer = CheckNewBuild(settings);
    } catch (...) {
        wxLogMessage("Failed to check for new build, will try again later");
        interval = m_backoff.NextPollInterval(true);
        m_cycle.SleepFor(interval);
        return -1;
    }

    // C5
    m_cycle.NoteBuildCheck(answer);
    if (!answer.ok) {
        interval = m_backoff.NextPollInterval(true);
        const std::string again = answer.error + ", check again in " + std::to_string(interval / 1000) + " seconds";
        switch (answer.answer) {
            case BuildCheckAnswer::NoBuild:
                m_cycle.PostServerStatus("idle", ServerLabelColour::Default);
                break;
            case BuildCheckAnswer::NotAllowed:
                m_cycle.PostServerStatus(answer.error, ServerLabelColour::Green);
                break;
            default:
                m_cycle.PostServerStatus(again, ServerLabelColour::DarkRed);
                break;
        }
        return interval;
    }

    // C6: a valid answer that is not an object (an array, a number) carries no build either.
    m_backoff.NextPollInterval(false);
    const auto& data = answer.data;
    bool hasBuild = data.is_object() && data.contains("build_id") && data["build_id"].is_number() &&
                    data["build_id"] > 0;
    if (!hasBuild) {
        if (!data.is_object()) {
            wxLogMessage("[WARN] {IdleCheckThread} unexpected build check answer: %s",
                         wxString::FromUTF8(data.dump().substr(0, 200)));
        }
        interval = m_backoff.NextPollInterval(false);
        return interval;
    }

    ConsiderBuild(answer, settings);

    // C9
    // Jittered like every other pause, so agents restarted together drift apart.
    int base = m_backoff.NextPollInterval(false);
    m_cycle.SleepFor(base);
    interval = base;
    return -1;
}

void IdleCheckThread::ConsiderBuild(const BuildCheckResult& answer, const AgentSettings& settings) {
    // C7
    BuildAssignment build;
    try {
        ReadBuildAssignment(answer.data, build);
    } catch (const std::invalid_argument& e) {
        PrintErr(std::string("Invalid argument: ") + e.what() + "\n");
        wxLogMessage("[WARN] {IdleCheckThread} invalid_argument %s", wxString::FromUTF8(e.what()));
    } catch (const std::out_of_range& e) {
        PrintErr(std::string("Out of Range error: ") + e.what() + "\n");
        wxLogMessage("[WARN] {IdleCheckThread} out_of_range %s", wxString::FromUTF8(e.what()));
        // An id the agent cannot hold makes the whole answer unusable; the log page says so once
        // per distinct answer rather than at every poll.
        const std::string line = std::string("Build answer not usable: ") + e.what();
        if (line != m_lastUnusableAnswer) m_cycle.PostLogLine("[ WARN]: " + line);
        m_lastUnusableAnswer = line;
    } catch (const std::exception& e) {
        PrintErr(std::string("Undefined error: ") + e.what() + "\n");
        wxLogMessage("[WARN] {IdleCheckThread} exception %s", wxString::FromUTF8(e.what()));
    } catch (...) {
        PrintErr("Unexpected error: on IdleCheckThread\n");
        wxLogMessage("[ERROR] Unexpected error: on IdleCheckThread");
    }

    // C8
    if (build.build_id <= 0) return;
    // The newest build the agent holds: the current one, or one waiting for the running test.
    const CycleSnapshot snap = m_cycle.Snapshot();
    int64_t current = snap.waitingBuildId > 0 ? snap.waitingBuildId : snap.build.build_id;
    std::string id = std::to_string(build.build_id);
    if (current < 1) {
        wxLogMessage("[ IDLE] Potential build: %s", id);
    } else {
        PrintOut("[DEBUG] Current build: " + std::to_string(current) + "\n");
        if (current != build.build_id)
            wxLogMessage("[ IDLE] A newer build: %s <- %s", id, std::to_string(current));
    }
    const char* ws = " \t\n\v\f\r";
    std::string app = build.app_name;
    size_t b = app.find_first_not_of(ws);
    app = b == std::string::npos ? std::string() : app.substr(b, app.find_last_not_of(ws) - b + 1);
    if (app.empty() || !(current < 1 || current < build.build_id)) return;
    // The applications as this poll read them: a variable added and applied a moment ago counts.
    if (SupportedApplications(settings).count(app)) {
        wxLogMessage("[INFO] Found a new build %s, preparing to run tests in this build.", id);
        // "New Build: N" once the cycle knows this machine has the build's folders.
        m_cycle.OfferBuild(build);
    } else {
        wxLogMessage("[Warning] The agent does not support App: %s, ignore!", wxString::FromUTF8(app));
        PrintTrace("This agent does not support " + app + ", ignore!\n");
        // Where the user looks, once per build: why it is not taken and what to do.
        if (build.build_id != m_lastRefusedBuild) {
            m_lastRefusedBuild = build.build_id;
            const std::string line =
                wxString::Format(_("Build %s of application \"%s\" is not taken: add an environment variable for "
                                   "application \"%s\" on Settings → Environment"),
                                 wxString::FromUTF8(id), wxString::FromUTF8(app), wxString::FromUTF8(app))
                    .utf8_string();
            m_cycle.PostLogLine("[ WARN]: " + line);
            m_cycle.PostStatusMessage(line);
        }
    }
}
