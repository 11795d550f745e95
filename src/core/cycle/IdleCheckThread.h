// The worker thread that polls the server for a build to join.
#pragma once

#include <wx/thread.h>

#include <set>
#include <string>

#include "core/cycle/PollBackoff.h"

class BuildCycle;
struct AgentSettings;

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
    int64_t m_lastRefusedBuild = 0;    // the last build refused for its application (said once)
};
