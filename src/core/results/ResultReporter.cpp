#include "core/results/ResultReporter.h"

#include <unistd.h>
#include <wx/datetime.h>
#include <wx/intl.h>
#include <wx/log.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <vector>

#include "core/delivery/ResultForm.h"
#include "core/log/Console.h"
#include "core/threads/WorkerThreadSignals.h"
#include "core/log/LogText.h"
#include "core/results/ArchiveRetention.h"
#include "core/results/JUnitResult.h"
#include "core/results/ResultArtifacts.h"
#include "core/results/ResultJudgement.h"
#include "core/results/SafeFiles.h"
#include "core/text/Trim.h"

namespace {

constexpr size_t kStripCdataAbove = 6400;

// The form that carries a test's JUnit document. A large document goes without its CDATA
// sections (captured output the server does not read), so the post stays small.
ResultForm FormFor(const AgentSettings& settings, const TestRun& test, const std::string& document,
                   const std::string& zipPath) {
    return MakeResultForm(settings, test.build_id, test.spec_id, test.spec_file,
                          document.size() > kStripCdataAbove ? StripCdataSections(document) : document, zipPath);
}

// The When cell of a row that has no time stamp of its own (no result was read).
std::string NowStamp() { return wxDateTime::Now().FormatISOCombined(' ').utf8_string(); }
// A JUnit file larger than this is no result the server wants; reading it would cost the agent
// its memory.
constexpr int64_t kMaxResultFileBytes = 200LL * 1024 * 1024;

// What a load error carries of a test's output, never reading more than that: all of it when it
// is small; a buffer that keeps only its end (the service's) gives that end; otherwise the first
// and last bytes, with the bytes between counted, as the load-error text cuts them. The middle may
// be hundreds of megabytes waiting in a spool file. The end is kept a little shorter than the
// load-error text allows, so the cut line fits and the text is not cut twice.
std::string LoadErrorTextOf(const OutputRange& range) {
    if (range.Empty()) return {};
    const size_t kept = std::max(range.begin, range.buffer->KeptFrom());
    const size_t slack = 64 * 1024;  // blanks trimmed off either end come out of this
    const size_t head = kLoadErrorHeadBytes;
    const size_t tail = kLoadErrorTailBytes - 64;
    if (kept > range.begin || range.end - kept <= head + tail + 2 * slack) return Trim(range.buffer->Text(kept, range.end));
    const std::string first = TrimLeft(range.buffer->Text(range.begin, range.begin + head + slack));
    const std::string last = TrimRight(range.buffer->Text(range.end - tail - slack, range.end));
    // An end made of blanks only: rare enough that its remainder need not be looked for.
    if (first.size() < head || last.size() < tail) return Trim(first + "\n" + last);
    const size_t unread = (range.end - tail - slack) - (range.begin + head + slack);
    return KeepHeadAndTailOfParts(first, unread, last, head, tail);
}

}  // namespace

// What the worker thread hands back to the loop: the lines and rows to show, in order, and the
// result to post.
struct ResultReporter::Prepared {
    std::vector<std::function<void(ReportListener&)>> shown;
    std::string document;
    ResultForm form;
    ResultSender::Persisted persisted;
    TestOutcome outcome = TestOutcome::LoadError;
    AfterPost after = AfterPost::Finish;
    std::string error;  // an exception on the worker: thrown again on the loop
    bool kept = false;       // persisted in the outbox before its first post (worker, then loop)
    bool submitted = false;  // handed to the sender by the worker

    void Log(const std::string& level, const std::string& text) {
        shown.push_back([level, text](ReportListener& l) { l.OnReportLog(level, text); });
    }
    void Warn(const std::string& text) {
        shown.push_back([text](ReportListener& l) {
            wxLogMessage("[WARN] %s", wxString::FromUTF8(text));
            l.OnReportLog("WARN", text);
        });
    }
    void Row(ResultRow row) {
        outcome = row.outcome;
        shown.push_back([row = std::move(row)](ReportListener& l) { l.OnResultRow(row); });
    }
};

namespace {

ResultRow RowOf(std::string when, const std::string& specFile, TestOutcome outcome, std::string reason = {}) {
    ResultRow row;
    row.when = std::move(when);
    row.specFile = specFile;
    row.outcome = outcome;
    row.reason = std::move(reason);
    return row;
}

}  // namespace

ResultReporter::ResultReporter(ReportListener& listener, ResultSender& sender, int completionWaitMs)
    : m_listener(listener), m_sender(sender), m_completionWaitMs(completionWaitMs) {
    m_sender.SetOutcomeListener(this);
}

ResultReporter::~ResultReporter() {
    m_sender.SetOutcomeListener(nullptr);
    m_worker.Stop();
}

void ResultReporter::RunOnWorker(std::function<void()> work, std::function<void()> then,
                                 std::function<void()> handOff) {
    m_worker.Post([this, work = std::move(work), then = std::move(then), handOff = std::move(handOff)]() mutable {
        LeaveSignalsToTheLoop();
        work();
        if (handOff) handOff();
        CallAfter([then = std::move(then)] { then(); });
    });
}

uint64_t ResultReporter::Generation() {
    std::lock_guard<std::mutex> lock(m_submitMutex);
    return m_generation;
}

void ResultReporter::Warn(const std::string& text) {
    wxLogMessage("[WARN] %s", wxString::FromUTF8(text));
    m_listener.OnReportLog("WARN", text);
}

void ResultReporter::PrepareFolder(const TestRun& test, const std::string& resultsDir) {
    RemoveNoFollow(test.result_file, [this](const std::string& what, const std::string& path) {
        Warn(what + " " + CutForLog(path));
    });
    m_guard.BeginTest(resultsDir);
    // Whatever is found at these paths after the test and was not here now is the test's.
    m_before.Take(test.result_file, resultsDir + "/screenshots");
}

std::string ResultReporter::FirstTestMadeXml(const std::string& resultsDir) const {
    return m_guard.FirstTestMadeXml(resultsDir);
}

void ResultReporter::Report(const TestRun& test, const TestEndInfo& end, const AgentSettings& settings,
                            const OutputRange& outputRange, const OutputRange& errorRange, DoneHandler done,
                            SafeHandler safe) {
    m_busy = true;
    m_outcome = ReportOutcome{};
    m_test = test;
    m_settings = settings;
    m_done = std::move(done);
    m_safe = std::move(safe);
    // Only what a load error carries goes on: a copy of a test's hundreds of megabytes (or
    // reading them back from a spool file) would cost as much again.
    auto output = std::make_shared<const std::string>(LoadErrorTextOf(outputRange));
    auto errors = std::make_shared<const std::string>(LoadErrorTextOf(errorRange));
    auto prepared = std::make_shared<Prepared>();
    // The wait before reading runs from now, the completion's start: the hop to the worker is
    // part of it, not added to it.
    const auto readAfter = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_completionWaitMs);
    const uint64_t generation = Generation();
    m_readPending = true;
    m_earlyOutcome.reset();
    // The row of a test that was ended says why instead of "OK".
    const TestOutcome endedOutcome = end.how == TestEnd::TimeLimit ? TestOutcome::TimeLimit : TestOutcome::Stopped;

    auto beforeReading = m_beforeReading;
    const FilesBeforeTest before = m_before;
    RunOnWorker(
        [this, test, end, settings, output, errors, prepared, readAfter, endedOutcome, beforeReading, before] {
            Prepared& p = *prepared;
            try {
                std::this_thread::sleep_until(readAfter);
                if (beforeReading) {
                    const std::string warning = beforeReading(end, settings);
                    if (!warning.empty()) p.Warn(warning);
                }
                const std::string& resultsDir = settings.test_results_dir;
                m_guard.EndTest(resultsDir);
                const std::string userFilesWarning = m_guard.TakeWarning(test.build_id);
                if (!userFilesWarning.empty()) p.Warn(userFilesWarning);
                auto outputText = [output] { return *output; };

                // Not followed if a link, not waited on if a FIFO, not read whole if huge.
                SafeRead read = ReadRegularFile(test.result_file, kMaxResultFileBytes);
                const ResultJudgement judged = JudgeResult(
                    read.status, before.MadeByTheTest(test.result_file), read.content.empty(), end.how);
                if (judged.staleFile)
                    p.Warn("Test result xml file " + CutForLog(test.result_file) +
                           " was written before the test started; it is not this test's result");
                const bool ended = end.how != TestEnd::Normal;

                if (judged.verdict == ResultVerdict::PostEndReason) {
                    // The server must not wait for ever for a spec this agent gave up on.
                    p.Warn("No result from " + CutForLog(test.spec_file) + ": " + end.reason);
                    p.Row(RowOf(NowStamp(), test.spec_file, endedOutcome, end.reason));
                    p.document = LoadErrorDocument(end.reason);
                    p.after = AfterPost::Finish;
                } else if (judged.verdict == ResultVerdict::PostMissing) {
                    p.Log("WARN", "Test result xml file " + CutForLog(test.result_file) +
                                      " not found. Please make sure the core libraries such as "
                                      "rspec_junit_formatter are installed on the agent");
                    // A server waiting for this spec would wait for ever: it hears how the test
                    // ended and the last of what it printed.
                    const std::string& errorTail = *errors;
                    const std::string& outputTail = *output;
                    p.document = LoadErrorDocument(end.exit + "; " + errorTail +
                                                   (errorTail.empty() || outputTail.empty() ? "" : "\n") + outputTail);
                    p.Log("WARN", "Load error posted for " + CutForLog(test.spec_file) + ": " + end.exit +
                                      ", no result file");
                    p.Row(RowOf(NowStamp(), test.spec_file, TestOutcome::LoadError, end.exit + ", no result file"));
                    // Nothing of the test to archive; what lies in the folder stays for the next.
                    p.after = AfterPost::Finish;
                } else {
                    JUnitReading reading;
                    if (judged.verdict == ResultVerdict::PostResult) {
                        reading = ReadJUnitDocument(read.content, test.result_file, outputText);
                    } else {
                        const std::string problem =
                            "Result file " + test.result_file + " " + read.Problem(kMaxResultFileBytes);
                        p.Warn(CutForLog(problem) + ": not read");
                        const std::string text = outputText();
                        reading.document = LoadErrorDocument(text.empty() ? problem : problem + "\n" + text);
                        reading.loadError = true;
                    }
                    if (reading.parsed) {
                        const TestRunResult r = *reading.result;
                        const std::string spec = test.spec_file;
                        ResultRow row = RowOf(r.timestamp, spec, ended                ? endedOutcome
                                                                 : reading.loadError ? TestOutcome::LoadError
                                                                 : r.passed          ? TestOutcome::Pass
                                                                                     : TestOutcome::Fail);
                        row.tests = r.tests;
                        row.failed = r.failed;
                        row.duration = r.time;
                        if (ended)
                            row.reason = end.reason;
                        else if (reading.loadError)
                            row.reason = "the result reports no tests, so what the test printed was sent";
                        p.Row(std::move(row));
                        if (ended) {
                            p.Log("WARN", "Result of " + CutForLog(spec) + " posted as it was left: " + end.reason);
                        } else {
                            if (r.passed)
                                p.Log("PASS", std::to_string(r.tests) + " tests pass OK");
                            else
                                p.Log("FAIL", std::to_string(r.failed) + " out of " + std::to_string(r.tests) +
                                                  " tests failed");
                            if (reading.loadError)
                                p.Log("WARN", "Load error posted for " + CutForLog(spec) +
                                                  ": the result reports no tests, so what the test printed was sent");
                        }
                    } else {
                        if (!reading.loadError)
                            p.Log("WARN", "Failed to load result xml file " + CutForLog(test.result_file));
                        p.Row(RowOf(NowStamp(), test.spec_file, TestOutcome::LoadError,
                                    reading.loadError ? "its result file could not be read"
                                                      : "its result file could not be loaded"));
                    }

                    const std::string screenshots = resultsDir + "/screenshots";
                    const std::string zipPath = resultsDir + "/screenshots.zip";
                    for (const std::string& unsafe : UnsafeScreenshots(screenshots))
                        p.Warn("Screenshot " + CutForLog(unsafe) + " is a symbolic link or not a regular file: not zipped");
                    std::vector<std::string> images;
                    for (const auto& image : ListScreenshots(screenshots)) {
                        if (before.MadeByTheTest(image))
                            images.push_back(image);
                        else
                            p.Warn("Screenshot " + CutForLog(image) + " is older than the test; not sent");
                    }
                    if (!images.empty()) {
                        for (const auto& image : images) PrintOut("[DEBUG} image file: " + CutForLog(image) + "\n");
                        const int64_t cap = static_cast<int64_t>(settings.max_screenshots_mb) << 20;
                        const ScreenshotZip zip = PackScreenshots(images, zipPath, ScreenshotLimits{200LL << 20, cap},
                                                                  [&p](const std::string& text) { p.Warn(text); });
                        // A zip that failed is not posted: the result goes without it.
                        if (!zip.ok)
                            p.Warn("Screenshots of " + CutForLog(test.spec_file) + " not sent: " + zip.error);
                    }
                    const EntryKind zipKind = KindOf(zipPath);
                    if (zipKind == EntryKind::Symlink)
                        p.Warn("Screenshots archive " + CutForLog(zipPath) + " is a symbolic link: not posted");
                    p.document = reading.document;
                    p.after = AfterPost::Archive;
                    if (!p.document.empty()) {
                        // The zip's bytes go into the form now: the clean-up after the post removes the file.
                        p.form = FormFor(settings, test, p.document, zipKind == EntryKind::Regular ? zipPath : "");
                        p.persisted = m_sender.Persist(p.form);
                        return;
                    }
                }
                if (!p.document.empty()) {
                    p.form = FormFor(settings, test, p.document, "");
                    p.persisted = m_sender.Persist(p.form);
                }
            } catch (const std::exception& e) {
                p.error = e.what();
            }
        },
        [this, prepared, generation] {
            Prepared& p = *prepared;
            if (generation != Generation()) {
                // Forgotten after an error meanwhile: a load error speaks for the test instead,
                // unless the result had gone to the sender before.
                if (!p.submitted) m_sender.Discard(p.persisted);
                return;
            }
            m_readPending = false;
            for (auto& show : p.shown) show(m_listener);
            m_outcome.outcome = p.outcome;
            if (!p.error.empty()) {
                m_sender.Discard(p.persisted);
                m_busy = false;
                m_done = nullptr;
                if (m_onError) m_onError(p.error);
                return;
            }
            m_after = p.after;
            if (p.document.empty()) {
                wxLogMessage("[WARN] JUnit result xml is empty, not results sent to the Tandrel server");
                AfterOutcome(DeliveryOutcome::Accepted);
                return;
            }
            m_outcome.submitted = true;
            if (p.kept) Safe();
            if (m_earlyOutcome) {
                const DeliveryOutcome outcome = *m_earlyOutcome;
                m_earlyOutcome.reset();
                AfterOutcome(outcome);
            }
        },
        // Straight from the worker to the sender: the post does not wait for the loop.
        [this, test, prepared, generation] {
            Prepared& p = *prepared;
            if (!p.error.empty() || p.document.empty()) return;
            p.kept = !p.persisted.path.empty();
            p.submitted = HandToSender(test, p.form, p.persisted, generation);
        });
}

void ResultReporter::ReportWithoutProcess(const TestRun& test, const std::string& reason,
                                          const AgentSettings& settings, DoneHandler done, SafeHandler safe) {
    m_busy = true;
    m_test = test;
    m_settings = settings;
    m_done = std::move(done);
    m_safe = std::move(safe);
    m_outcome = ReportOutcome{};
    m_readPending = false;
    m_earlyOutcome.reset();
    m_listener.OnReportLog("WARN", "No test process started for " + CutForLog(test.spec_file) + ": " + CutForLog(reason));
    m_listener.OnResultRow(RowOf(NowStamp(), test.spec_file, TestOutcome::LoadError, CutForLog(reason)));
    m_after = AfterPost::Finish;
    Submit(test, LoadErrorDocument(reason), "", AfterPost::Finish, settings);
}

void ResultReporter::Submit(const TestRun& test, const std::string& document, const std::string& zipPath,
                            AfterPost after, const AgentSettings& settings) {
    m_after = after;
    ResultForm form = FormFor(settings, test, document, zipPath);
    ResultSender::Persisted persisted = m_sender.Persist(form);
    const bool kept = !persisted.path.empty();
    HandToSender(test, form, persisted, Generation());
    m_outcome.submitted = true;
    if (kept) Safe();
}

bool ResultReporter::HandToSender(const TestRun& test, ResultForm& form, ResultSender::Persisted& persisted,
                                  uint64_t generation) {
    // Held across the submission: the loop hears the outcome only once its id is recorded.
    std::lock_guard<std::mutex> lock(m_submitMutex);
    if (generation != m_generation) return false;
    m_submittedBuild = test.build_id;
    m_submittedSpec = test.spec_id;
    m_pendingId = m_sender.Submit(std::move(form), std::move(persisted));
    return true;
}

void ResultReporter::OnResultHandled(uint64_t id, DeliveryOutcome outcome) {
    CallAfter([this, id, outcome] {
        try {
            OnResultOutcome(id, outcome);
        } catch (const std::exception& e) {
            if (m_onError) m_onError(e.what());
        }
    });
}

void ResultReporter::OnResultOutcome(uint64_t id, DeliveryOutcome outcome) {
    {
        // A reset after an error may have moved on without this result; its lines are logged already.
        std::lock_guard<std::mutex> lock(m_submitMutex);
        if (id == 0 || id != m_pendingId) return;
        m_pendingId = 0;
    }
    // The worker queued what it read before handing the result over, but a quick server can
    // still answer before the loop has shown it: the outcome waits for those lines.
    if (m_readPending) {
        m_earlyOutcome = outcome;
        return;
    }
    AfterOutcome(outcome);
}

bool ResultReporter::ReportLostTest(const TestRun& test, const std::string& reason, const AgentSettings& settings) {
    if (test.build_id <= 0 || test.spec_id <= 0) return false;
    {
        std::lock_guard<std::mutex> lock(m_submitMutex);
        if (test.build_id == m_submittedBuild && test.spec_id == m_submittedSpec) return false;
    }
    m_listener.OnReportLog("WARN", "Load error posted for " + CutForLog(test.spec_file) + ": " + CutForLog(reason));
    m_listener.OnResultRow(RowOf(NowStamp(), test.spec_file, TestOutcome::LoadError, CutForLog(reason)));
    Submit(test, LoadErrorDocument(reason), "", AfterPost::Finish, settings);
    std::lock_guard<std::mutex> lock(m_submitMutex);
    m_pendingId = 0;  // nobody waits for its outcome: the agent has been reset
    return true;
}

void ResultReporter::Forget() {
    {
        std::lock_guard<std::mutex> lock(m_submitMutex);
        ++m_generation;
        m_pendingId = 0;
    }
    m_readPending = false;
    m_earlyOutcome.reset();
    m_busy = false;
    m_done = nullptr;
    m_safe = nullptr;
}

void ResultReporter::Safe() {
    auto safe = std::move(m_safe);
    m_safe = nullptr;
    if (safe) safe();
}

void ResultReporter::AfterOutcome(DeliveryOutcome delivery) {
    m_outcome.delivery = delivery;
    if (delivery != DeliveryOutcome::Accepted)
        m_listener.OnReportLog("WARN", "Failed to post results to the server after retries, for test script: " +
                                           CutForLog(m_test.spec_file));
    else
        m_listener.OnReportLog("INFO", "Results sent OK");
    if (m_after != AfterPost::Archive) {
        Done();
        return;
    }
    auto warnings = std::make_shared<std::vector<std::string>>();
    auto archived = std::make_shared<bool>(true);
    const AgentSettings settings = m_settings;
    const int64_t buildId = m_test.build_id;
    RunOnWorker(
        [this, settings, buildId, warnings, archived] {
            const std::string& resultsDir = settings.test_results_dir;
            std::string folder;
            auto warn = [warnings](const std::string& text) { warnings->push_back(text); };
            *archived = ArchiveBuildArtifacts(resultsDir, resultsDir + "/screenshots", settings.archive, buildId,
                                              m_guard.UserFiles(), warn, &folder);
            // Months of tests must not fill the disk: the oldest folders go, never this test's.
            if (!folder.empty())
                PruneArchive(resultsDir + "/archive", int64_t{settings.archive_max_mb} << 20,
                             settings.archive_keep_days, folder, warn);
            m_guard.Cleaned(resultsDir);
        },
        [this, warnings, archived] {
            for (const auto& text : *warnings) Warn(text);
            if (!*archived) m_listener.OnReportLog("WARN", "Failed to archive, ignore!");
            Done();
        });
}

void ResultReporter::Done() {
    m_busy = false;
    m_safe = nullptr;
    auto done = std::move(m_done);
    m_done = nullptr;
    if (done) done(m_outcome);
}
