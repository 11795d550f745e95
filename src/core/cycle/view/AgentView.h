// What the user sees of the build cycle. The main window implements it over its pages; tests
// implement it with a recorder. Every call happens on the GUI thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/results/TestOutcome.h"
#include "core/run/process/OutputBuffer.h"

enum class ServerLabelColour { Default, Green, DarkRed };

class AgentView {
public:
    virtual ~AgentView() = default;

    // Status bar
    virtual void SetStatusText(const std::string& text) = 0;
    virtual void SetOnline(bool online) = 0;
    virtual void CheckOnline() = 0;
    // Results kept in the outbox until the server can be reached; 0 hides the notice.
    virtual void SetOutboxCount(int count) { (void)count; }

    // Dashboard
    virtual void SetServerLabelColour(ServerLabelColour colour) = 0;
    virtual void RefreshDashboard() = 0;
    virtual void SetBuild(int64_t buildId) = 0;
    virtual void SetTest(const std::string& specFile) = 0;
    virtual void ClearStats() = 0;
    virtual void AddStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                             bool passed, const std::string& duration) = 0;
    // A test ended by its time limit or a stop is never "OK": the row gives the reason instead.
    // tests and failed come from the result the test left, 0 without one.
    virtual void AddEndedStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                                  const std::string& duration, const std::string& reason) {
        (void)reason;
        AddStatsRow(when, specFile, tests, failed, false, duration);
    }

    // Every build test's one row, its outcome that of the document posted. The default words a
    // row that is not a pass or fail by its reason ("Time limit", "Stopped", "Load error").
    virtual void AddResultRow(const ResultRow& row);

    // Log page
    virtual void AppendLog(const std::string& level, const std::string& text) = 0;
    // A Log page line whose words another line of the same event says for people already (a
    // described warning beside its plainer words): a console shows it only when asked for detail.
    virtual void AppendLogDetail(const std::string& level, const std::string& text) { AppendLog(level, text); }
    // A build the server offered that this agent does not take, said once per build, naming why
    // and what to do.
    virtual void BuildNotTaken(int64_t buildId, const std::string& text) {
        (void)buildId;
        AppendLog("WARN", text);
    }

    // Test Output page
    // A view that can show a test's whole output gets all of it (spooled to a file when large);
    // one that shows none gets only its end, which is what the load-error text carries.
    virtual bool KeepsWholeOutput() const { return true; }
    virtual void AppendTestOutput(const std::string& text, const std::string& errorText) = 0;
    // The same for a child's output held in an OutputBuffer: a view that keeps large output
    // shares the bytes instead of copying them. The default hands the texts to the call above.
    virtual void AppendTestOutputRanges(const OutputRange& text, const OutputRange& errors) {
        AppendTestOutput(text.Text(), errors.Text());
    }
    // Complete lines of a running child's output, shown while it runs: a preview that the
    // texts appended at the child's end replace (EndLiveTestOutput comes first). `source` tells
    // concurrent children apart.
    virtual void ShowLiveTestOutput(const void* source, const OutputRange& lines) {
        (void)source;
        (void)lines;
    }
    virtual void EndLiveTestOutput(const void* source) { (void)source; }
    virtual void EnableRunButton(bool enable) = 0;

    // The agent was asked to quit (a stop signal, once the running test is handled): the window
    // closes cleanly, a console run stops its threads and leaves its loop.
    virtual void RequestQuit() {}
    // An exception escaped the cycle's handlers; the agent has been reset already.
    virtual void ShowUnexpectedError(const std::string& what) { AppendLog("WARN", "Unexpected Error: " + what); }
};
