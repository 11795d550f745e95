// The worker thread that polls the server for a build to join.
#pragma once

#include <wx/thread.h>

#include <mutex>
#include <set>
#include <string>

class BuildCycle;
struct AgentSettings;

// Pacing of the build check: the configured idle interval, stretched after failures.
class PollBackoff {
public:
    // idle_check_interval seconds × 1000, or 10000 when that lies outside 5000–30000 ms.
    static int BaseInterval(int idleCheckIntervalSeconds);

    explicit PollBackoff(int baseMs = 10000) : m_base(baseMs) {}
    void SetBase(int baseMs);
    int NextPollInterval(bool failed);
    void Reset();

private:
    std::mutex m_mutex;  // the GUI thread resets it when the agent is started
    int m_base;
    double m_factor = 1.0;
};

class IdleCheckThread : public wxThread {
public:
    explicit IdleCheckThread(BuildCycle& cycle);
    PollBackoff& Backoff() { return m_backoff; }

    // The distinct non-empty application names of the environment entries.
    static std::set<std::string> SupportedApplications(const AgentSettings& settings);

protected:
    ExitCode Entry() override;

private:
    // One poll (C2–C9); returns the sleep before the next one, or -1 when it already slept.
    int PollOnce(int& interval);
    void ConsiderBuild(const struct BuildCheckResult& answer);

    BuildCycle& m_cycle;
    PollBackoff m_backoff;
    std::set<std::string> m_supportedApps;
    std::string m_lastUnusableAnswer;  // idle-check thread only
};
