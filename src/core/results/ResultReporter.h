// Closing a build test: judge what it left at its result path, pack its screenshots, hand the
// result to the sender, and once the sender has an outcome, archive and clean the results
// folder. Reading, zipping and archiving run on a worker thread of this object: the event loop
// never waits on them. The worker hands a result it read straight to the sender, and the sender
// tells this object its outcome: the loop is told what was read, never asked to pass it on.
// One test at a time.
#pragma once

#include <wx/event.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/config/AgentConfig.h"
#include "core/delivery/ResultSender.h"
#include "core/results/FilesBeforeTest.h"
#include "core/results/ResultsFolderGuard.h"
#include "core/results/TestOutcome.h"
#include "core/run/process/OutputBuffer.h"
#include "core/threads/WorkerThread.h"
#include "core/run/TestEnd.h"
#include "core/run/TestExecutor.h"

// What the user sees of result handling. Called on the event loop.
class ReportListener {
public:
    virtual ~ReportListener() = default;
    virtual void OnReportLog(const std::string& level, const std::string& text) = 0;
    // Every build test ends in exactly one row, its outcome that of the document posted.
    virtual void OnResultRow(const ResultRow& row) = 0;
};

// How the handling of one test's result came out.
struct ReportOutcome {
    TestOutcome outcome = TestOutcome::LoadError;
    bool submitted = false;  // a result went to the sender
    DeliveryOutcome delivery = DeliveryOutcome::Declined;
};

class ResultReporter : public wxEvtHandler, private OutcomeListener {
public:
    // Listens to the sender for the outcomes of what it submits, until it goes.
    ResultReporter(ReportListener& listener, ResultSender& sender, int completionWaitMs);
    // Waits for work in progress (a zip or an archive) to end.
    ~ResultReporter() override;
    ResultReporter(const ResultReporter&) = delete;
    ResultReporter& operator=(const ResultReporter&) = delete;

    // Before the test starts: whatever a test left at the result path goes (without following a
    // link), what lies in the folder now is remembered as the user's, and what is left at the
    // result path and among the screenshots is remembered as not the coming test's.
    void PrepareFolder(const TestRun& test, const std::string& resultsDir);

    // The test's process ended: output is its standard output, of which only the last 64 KiB
    // are read (a load error carries them; nothing else needs the output). done runs
    // on the loop once the result was accepted, declined or kept, and the folder was cleaned.
    // A problem that cannot be reported (an unreadable count) goes to the error handler instead
    // of done.
    using DoneHandler = std::function<void(const ReportOutcome&)>;
    // safe runs on the loop once the result is in the outbox, before its first post: from then on
    // a restart sends it (or nothing, once accepted), so whatever would speak for a lost test
    // must go now. Waiting for done instead leaves a moment after the server's OK in which a
    // killed agent's test is reported twice, the second time as lost.
    using SafeHandler = std::function<void()>;
    void Report(const TestRun& test, const TestEndInfo& end, const AgentSettings& settings,
                const OutputRange& output, const OutputRange& errors, DoneHandler done,
                SafeHandler safe = nullptr);
    // No process was started for the test: the server still hears about it.
    void ReportWithoutProcess(const TestRun& test, const std::string& reason, const AgentSettings& settings,
                              DoneHandler done, SafeHandler safe = nullptr);

    // After an unexpected error: a result still being posted no longer holds the agent, and a
    // result still being read or packed is dropped (ReportLostTest speaks for it).
    void Forget();
    // A test handed out and then lost to an unexpected error: unless its result was already
    // submitted, the server gets a load error saying so. True when one was submitted.
    bool ReportLostTest(const TestRun& test, const std::string& reason, const AgentSettings& settings);
    bool Busy() const { return m_busy; }
    void SetErrorHandler(std::function<void(const std::string& what)> handler) { m_onError = std::move(handler); }
    // Runs on the worker before a test's result is read (ending what the test left running);
    // a non-empty answer is shown as a warning.
    using BeforeReading = std::function<std::string(const TestEndInfo& end, const AgentSettings& settings)>;
    void SetBeforeReading(BeforeReading hook) { m_beforeReading = std::move(hook); }

    // The results folder's first "*.xml" that a test made (Cucumber's file before it is moved).
    std::string FirstTestMadeXml(const std::string& resultsDir) const;

private:
    enum class AfterPost { Archive, Finish };
    struct Prepared;  // what the worker read and packed
    void Submit(const TestRun& test, const std::string& document, const std::string& zipPath, AfterPost after,
                const AgentSettings& settings);
    // Records what was submitted and hands the persisted form to the sender, unless the
    // reporter forgot the work of `generation` meanwhile; false then. Any thread.
    bool HandToSender(const TestRun& test, ResultForm& form, ResultSender::Persisted& persisted,
                      uint64_t generation);
    uint64_t Generation();
    // Sender thread: the outcome goes to the loop.
    void OnResultHandled(uint64_t id, DeliveryOutcome outcome) override;
    void OnResultOutcome(uint64_t id, DeliveryOutcome outcome);
    void AfterOutcome(DeliveryOutcome delivery);
    void Done();
    void Safe();
    void Warn(const std::string& text);
    // On the reporter's one long-lived thread, then `handOff` there too, then `then` on the loop.
    void RunOnWorker(std::function<void()> work, std::function<void()> then, std::function<void()> handOff = nullptr);

    ReportListener& m_listener;
    ResultSender& m_sender;
    int m_completionWaitMs;
    ResultsFolderGuard m_guard;
    FilesBeforeTest m_before;  // what lay at the result path and among the screenshots at the start
    WorkerThread m_worker;
    bool m_busy = false;
    // The worker submits what it read; the loop forgets and asks what was submitted.
    std::mutex m_submitMutex;
    uint64_t m_pendingId = 0;   // guarded by m_submitMutex
    uint64_t m_generation = 0;  // guarded; advanced by Forget: work begun before it is not submitted
    int64_t m_submittedBuild = 0, m_submittedSpec = 0;  // guarded; the last test a result was submitted for
    // Loop only: the lines of what was read are not shown yet, and an outcome that came first.
    bool m_readPending = false;
    std::optional<DeliveryOutcome> m_earlyOutcome;
    TestRun m_test;
    AgentSettings m_settings;
    AfterPost m_after = AfterPost::Finish;
    ReportOutcome m_outcome;
    DoneHandler m_done;
    SafeHandler m_safe;
    std::function<void(const std::string&)> m_onError;
    BeforeReading m_beforeReading;
};
