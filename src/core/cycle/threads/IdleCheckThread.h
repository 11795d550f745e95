// The worker thread that polls the server for a build to join.
#pragma once

#include <wx/thread.h>

#include <set>
#include <string>

#include "core/config/AgentConfig.h"
#include "core/cycle/view/AgentView.h"
#include "core/cycle/CycleState.h"
#include "core/cycle/threads/PollBackoff.h"

struct BuildCheckResult;

// What the build-check thread needs of the cycle; any thread.
class BuildCheckPort {
  public:
    virtual ~BuildCheckPort() = default;
    virtual AgentSettings Settings() const = 0;
    virtual bool StopRequested() const = 0;
    virtual bool Started() const = 0;
    virtual CycleSnapshot Snapshot() const = 0;
    // Sleeps ms (scaled); false at once when a stop was requested.
    virtual bool SleepFor(int ms) = 0;
    // Every build check's answer, for the server's health.
    virtual void NoteBuildCheck(const BuildCheckResult& answer) = 0;
    // A status text; with a colour, the server label takes it.
    virtual void PostStatusMessage(const std::string& text) = 0;
    virtual void PostServerStatus(const std::string& text, ServerLabelColour colour) = 0;
    virtual void PostLogLine(const std::string& taggedLine) = 0;
    // A build for this agent was found.
    virtual void OfferBuild(BuildAssignment build) = 0;
};

class IdleCheckThread : public wxThread {
public:
    explicit IdleCheckThread(BuildCheckPort& cycle);
    PollBackoff& Backoff() { return m_backoff; }

    // The distinct non-empty application names of the environment entries.
    static std::set<std::string> SupportedApplications(const AgentSettings& settings);

protected:
    ExitCode Entry() override;

private:
    // One poll (C2–C9); returns the sleep before the next one, or -1 when it already slept.
    int PollOnce(int& interval);
    void ConsiderBuild(const BuildCheckResult& answer, const AgentSettings& settings);

    BuildCheckPort& m_cycle;
    PollBackoff m_backoff;
    std::string m_lastUnusableAnswer;  // idle-check thread only
    int64_t m_lastRefusedBuild = 0;    // the last build refused for its application (said once)
};
