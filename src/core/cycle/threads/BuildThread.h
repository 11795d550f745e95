// The worker thread that fetches the tests of the current build one at a time.
#pragma once

#include <wx/thread.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config/AgentConfig.h"
#include "core/server/BuildAssignment.h"

struct BuildCheckResult;

// What the build thread needs of the cycle; any thread.
class TestRequestPort {
  public:
    virtual ~TestRequestPort() = default;
    virtual AgentSettings Settings() const = 0;
    virtual bool StopRequested() const = 0;
    // The next-test request for a build may go out (the slot is taken), or not.
    virtual std::optional<BuildAssignment> TakeTestSlot() = 0;
    // No test came of the request.
    virtual void ReleaseTestSlot() = 0;
    // The server had no test left, and the build check that followed answered: the build is
    // over on the exact end-of-build answer. (Completes it or gives the slot back.)
    virtual void NoTestLeft(const BuildCheckResult& answer, int64_t buildId) = 0;
    // The server handed out a test of the build, under these settings. (Begins it or gives the
    // slot back.)
    virtual void TestHandedOut(const AgentSettings& settings, const BuildAssignment& build, int64_t specId,
                               const std::string& specFile) = 0;
    // Whether the server answered a next-test request (error: why not).
    virtual void NoteServerAnswer(bool answered, const std::string& error) = 0;
    // The heartbeat: the server's state as last known, for the online indicator.
    virtual void ReportServerState() = 0;
    virtual void PostLogLine(const std::string& taggedLine) = 0;
    // The pause between cycles; ends early when the next test may be asked for at once.
    virtual bool SleepBuildInterval(int ms) = 0;
};

class BuildThread : public wxThread {
public:
    explicit BuildThread(TestRequestPort& cycle);

    // build_check_interval seconds × 1000, or 5000 when that lies outside 2000–30000 ms.
    static int Interval(int buildCheckIntervalSeconds);
    // The decimal spec id at the start of the last piece, in full 64-bit width; throws
    // std::invalid_argument when there is none and std::out_of_range beyond 64 bits.
    static int64_t ParseSpecId(const std::string& text);

protected:
    ExitCode Entry() override;

private:
    // True when the slot was handed on (a test began, or the build check took it over).
    bool FetchNextTest(const AgentSettings& settings, const BuildAssignment& build);

    TestRequestPort& m_cycle;
};
