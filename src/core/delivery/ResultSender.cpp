#include "core/delivery/ResultSender.h"
#include "core/threads/WorkerThreadSignals.h"

#include <wx/log.h>

#include <algorithm>

#include "core/delivery/OutboxClaim.h"
#include "core/log/Console.h"
#include "core/log/LogText.h"
#include "core/server/HttpStatus.h"
#include "core/server/ServerOrigin.h"
#include "core/status/AgentMetrics.h"

namespace {

std::string Seconds(int ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", ms / 1000.0);
    return text;
}

std::string Describe(const ResultForm& form) {
    return CutForLog(form.specFile) + " (build #" + std::to_string(form.buildId) + ")";
}

// What a failed POST amounts to, for the log: the library's error or the HTTP status.
std::string FailureText(const PostAnswer& answer) {
    if (!answer.transferred) return answer.error;
    std::string text = HttpStatusWords(answer.status);
    if (!answer.location.empty()) text += " redirecting to " + CutForLog(answer.location) + ", not followed";
    if (answer.retryAfterSec >= 0) text += ", Retry-After " + std::to_string(answer.retryAfterSec) + " s";
    return text;
}

enum class Verdict {
    Accepted,   // 2xx "OK"
    NotOk,      // 2xx with another text: tried again, then declined
    Refused,    // a 4xx other than 408 and 429: declined at once
    Redirect,   // 3xx: kept at once
    TryLater,   // 408, 429, 5xx: tried again, then kept
    Unreached,  // no complete answer: tried again, then kept
};

Verdict Judge(const PostAnswer& answer) {
    if (!answer.transferred) return Verdict::Unreached;
    const long status = answer.status;
    if (status >= 300 && status < 400) return Verdict::Redirect;
    if (status == 408 || status == 429 || status >= 500) return Verdict::TryLater;
    if (status >= 400) return Verdict::Refused;
    return answer.body == "OK" ? Verdict::Accepted : Verdict::NotOk;
}

bool Keepable(Verdict verdict) {
    return verdict == Verdict::Redirect || verdict == Verdict::TryLater || verdict == Verdict::Unreached;
}

}  // namespace

ResultSender::ResultSender(const std::string& outboxFolder, DeliveryListener& listener, Options options)
    : m_outbox(outboxFolder), m_listener(listener), m_options(options), m_random(std::random_device{}()) {}

ResultSender::~ResultSender() { Stop(); }

void ResultSender::Start() {
    if (m_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = false;
        // Whatever waited from the last run goes out first, started or not.
        m_resendScheduled = true;
        m_nextResend = Clock::now();
        m_pauseMs = m_options.firstResendMs;
    }
    m_abort = false;
    m_thread = std::thread([this] {
        LeaveSignalsToTheLoop();
        Run();
    });
}

void ResultSender::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_abort = true;
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

ResultSender::Persisted ResultSender::Persist(const ResultForm& form) {
    Persisted persisted;
    const std::string path = m_outbox.Store(form, &persisted.error);
    if (path.empty()) return persisted;
    std::unique_ptr<OutboxClaim> claim = OutboxClaim::Take(path);
    if (!claim) {
        // Taken by a resend pass between the rename and now: that pass sends it.
        persisted.error = "taken by another sender";
        return persisted;
    }
    persisted.path = path;
    persisted.claim = std::move(claim);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inFlight.insert(path);
    return persisted;
}

void ResultSender::Discard(Persisted& persisted) {
    if (persisted.path.empty()) return;
    m_outbox.Remove(persisted.path);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inFlight.erase(persisted.path);
    }
    persisted.claim.reset();
    persisted.path.clear();
}

uint64_t ResultSender::Submit(ResultForm form) {
    Persisted persisted = Persist(form);
    return Submit(std::move(form), std::move(persisted));
}

uint64_t ResultSender::Submit(ResultForm form, Persisted persisted) {
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        id = m_nextId++;
        m_jobs.push_back({id, std::move(form), std::move(persisted)});
    }
    m_wake.notify_all();
    return id;
}

void ResultSender::Run() {
    m_outbox.RemoveLeftovers(10 * 60 * 1000);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_count = m_outbox.Count() - static_cast<int>(m_inFlight.size());
    }
    ReportCount();
    while (true) {
        Job job;
        bool haveJob = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            auto ready = [&] {
                return m_stop || !m_jobs.empty() || (m_resendScheduled && Clock::now() >= m_nextResend);
            };
            if (m_resendScheduled)
                m_wake.wait_until(lock, m_nextResend, ready);
            else
                m_wake.wait(lock, ready);
            if (m_stop) break;
            if (!m_jobs.empty()) {
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
                haveJob = true;
            } else if (!(m_resendScheduled && Clock::now() >= m_nextResend)) {
                continue;
            } else {
                m_resendScheduled = false;
            }
        }
        if (haveJob)
            Deliver(job);
        else
            ResendOutbox();
    }
    // Results handed over but not sent yet must survive the quit.
    std::deque<Job> left;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        left.swap(m_jobs);
    }
    for (const Job& job : left) Keep(job, false);
}

bool ResultSender::WaitFor(int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop; });
}

int ResultSender::RetryAfterMs(const PostAnswer& answer) const {
    if (answer.retryAfterSec < 0) return 0;
    return static_cast<int>(std::min<long long>(answer.retryAfterSec * 1000LL, m_options.maxRetryAfterMs));
}

void ResultSender::SetOutcomeListener(OutcomeListener* listener) {
    std::lock_guard<std::mutex> lock(m_outcomeMutex);
    m_outcomeListener = listener;
}

void ResultSender::TellOutcome(uint64_t id, DeliveryOutcome outcome) {
    std::lock_guard<std::mutex> lock(m_outcomeMutex);
    if (m_outcomeListener) m_outcomeListener->OnResultHandled(id, outcome);
}

void ResultSender::UseServer(const std::string& serverUrl, const TlsSettings& tls) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_serverUrl = serverUrl;
    m_tls = tls;
}

PostAnswer ResultSender::Post(const ResultForm& form) {
    TlsSettings tls;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        tls = TlsForUrl(m_tls, m_serverUrl, form.url);
    }
    PostAnswer answer;
    if (!form.zip) {
        answer = PostMultipartFormAnswer(form.url, form.fields, nullptr, m_options.attemptDeadlineMs, &m_abort, tls);
    } else {
        // Streamed from the held descriptor: never in memory, whatever its size.
        FormStream zip{"screenshot_zip", form.zipName, "application/zip", form.zip->Fd(), form.zip->Size()};
        answer = PostMultipartFormAnswer(form.url, form.fields, &zip, m_options.attemptDeadlineMs, &m_abort, tls);
    }
    AgentMetrics::Global().CountServerRequest("report_test_result", answer.transferred);
    return answer;
}

void ResultSender::Deliver(Job& job) {
    const ResultForm& form = job.form;
    if (!form.zipProblem.empty())
        Log("WARN", "The screenshots of " + Describe(form) + " are posted without their zip: " +
                        CutForLog(form.zipProblem));
    // The last attempt decides: an "Error" followed by silence says more about the server going
    // away than about the result, and the described retries treat "Error" as passing anyway.
    Verdict verdict = Verdict::Unreached;
    int notBeforeMs = 0;
    std::string response;
    for (int counter = 0; counter < 3;) {
        wxLogMessage(form.zip ? "[DEBUG] About to post result with screenshot ..." : "[DEBUG] About to post result ...");
        const PostAnswer answer = Post(form);
        response = answer.body;
        // The answer is the server's text: cut and escaped before it goes into any log line.
        const std::string shown = CutForLog(response);
        PrintOut("[DEBUG] post server response: " + shown + "\n");
        ++counter;
        wxLogMessage("[DEBUG] Post '%s' test result response [%d]: %s", wxString::FromUTF8(CutForLog(form.specFile)),
                     counter, wxString::FromUTF8(shown));
        verdict = Judge(answer);
        if (verdict == Verdict::Accepted) {
            Settle(job, DeliveryOutcome::Accepted);
            // The server is reachable again: what waits in the outbox need not wait out its pause.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_resendScheduled) {
                m_nextResend = Clock::now();
                m_pauseMs = m_options.firstResendMs;
            }
            return;
        }
        if (!answer.transferred)
            wxLogMessage("[WARN] Post '%s' test result failed: %s", wxString::FromUTF8(CutForLog(form.specFile)),
                         wxString::FromUTF8(answer.error));
        if (m_abort) break;  // quitting: not a failure of the server
        m_listener.OnDeliveryLog("WARN", "[" + std::to_string(counter) +
                                             "]  Post results failed with response: |" + shown + "|");
        if (verdict == Verdict::Refused) {
            Log("WARN", "The server refused the result of " + Describe(form) + " with " +
                            HttpStatusWords(answer.status) + "; not kept");
            Settle(job, DeliveryOutcome::Declined);
            return;
        }
        if (verdict == Verdict::Redirect) {
            Log("WARN", "The server answered the result of " + Describe(form) + " with " + FailureText(answer));
            break;
        }
        notBeforeMs = RetryAfterMs(answer);
        if (notBeforeMs > m_options.retryWaitMs) {
            Log("WARN", "The server asked to wait before the next try of " + Describe(form) + " (" +
                            FailureText(answer) + ")");
            break;
        }
        // As described, a wait follows every unanswered attempt, the last one included.
        if (!WaitFor(m_options.retryWaitMs)) break;
    }
    if (m_abort) {
        // Quitting in the middle: keep what the server did not decide, say nothing more.
        if (Keepable(verdict)) Keep(job, false);
        return;
    }
    if (!Keepable(verdict)) {
        Settle(job, DeliveryOutcome::Declined);
        return;
    }
    Keep(job, true, notBeforeMs);
}

// The server decided: the entry written ahead of the first attempt has served its purpose.
void ResultSender::Settle(Job& job, DeliveryOutcome outcome) {
    if (!job.persisted.path.empty()) {
        m_outbox.Remove(job.persisted.path);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inFlight.erase(job.persisted.path);
    }
    job.persisted.claim.reset();
    TellOutcome(job.id, outcome);
}

void ResultSender::Keep(const Job& job, bool announce, int notBeforeMs) {
    std::string error;
    std::string path = job.persisted.path;
    if (!path.empty()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inFlight.erase(path);
    } else {
        path = m_outbox.Store(job.form, &error);
    }
    if (path.empty()) {
        Log("WARN", "Could not keep the result of " + Describe(job.form) + " in the outbox: " + error);
        if (announce) TellOutcome(job.id, DeliveryOutcome::Lost);
        return;
    }
    ++m_count;
    Log("WARN", "Kept the result of " + Describe(job.form) + " in the outbox; " + std::to_string(m_count) +
                    " waiting to be sent");
    m_listener.OnOutboxCount(m_count);
    ScheduleResend(false, notBeforeMs);
    if (announce) TellOutcome(job.id, DeliveryOutcome::Kept);
}

void ResultSender::ScheduleResend(bool failed, int notBeforeMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Clock::time_point notBefore = Clock::now() + std::chrono::milliseconds(notBeforeMs);
    if (!failed && m_resendScheduled) {
        // An earlier entry already set the pace; a server's Retry-After may only push it later.
        m_nextResend = std::max(m_nextResend, notBefore);
        return;
    }
    if (!failed) m_pauseMs = m_options.firstResendMs;
    std::uniform_real_distribution<double> spread(1.0 - m_options.jitter, 1.0 + m_options.jitter);
    const int pause = std::max(static_cast<int>(m_pauseMs * spread(m_random)), notBeforeMs);
    m_nextResend = Clock::now() + std::chrono::milliseconds(pause);
    m_resendScheduled = true;
    m_pauseMs = std::min(m_pauseMs * 2, m_options.maxResendMs);
}

void ResultSender::ResendOutbox() {
    // Listed once per pass; the count follows each entry sent or set aside, so a long outbox
    // drains in time proportional to its length.
    std::vector<std::string> paths = m_outbox.List();
    {
        // Results written ahead of their first attempt are not waiting in the outbox.
        std::lock_guard<std::mutex> lock(m_mutex);
        paths.erase(std::remove_if(paths.begin(), paths.end(),
                                   [this](const std::string& path) { return m_inFlight.count(path) != 0; }),
                    paths.end());
    }
    m_count = static_cast<int>(paths.size());
    ReportCount();
    for (const std::string& path : paths) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) return;
            if (!m_jobs.empty()) {
                // New results first; the rest of the outbox right after them.
                m_resendScheduled = true;
                m_nextResend = Clock::now();
                return;
            }
        }
        // Another agent sharing the folder may be sending it, or has sent it since the listing.
        const std::unique_ptr<OutboxClaim> claim = OutboxClaim::Take(path);
        if (!claim) continue;
        const std::string name = path.substr(path.find_last_of('/') + 1);
        ResultForm form;
        std::string error;
        if (!m_outbox.Load(*claim, form, &error)) {
            const bool moved = !m_outbox.MoveInto(path, m_outbox.UnreadableFolder()).empty();
            Log("WARN", "Skipped the unreadable outbox entry " + name + " (" + error + ")" +
                            (moved ? "; moved to outbox/unreadable" : ""));
            if (moved) --m_count;
            ReportCount();
            continue;
        }
        // Told by the boot clock where it can be: a wall clock stepped forward must not expire a
        // result that waited seconds, nor one stepped back keep a stale one for ever.
        const ResultClocks now = m_options.clocks ? m_options.clocks() : ReadResultClocks();
        if (ResultAgeMs(form.Created(), now) > m_options.expireAfterMs) {
            const bool moved = !m_outbox.MoveInto(path, m_outbox.ExpiredFolder()).empty();
            Log("WARN", "The result of " + Describe(form) + " waited more than 24 hours and was not sent" +
                            (moved ? "; moved to outbox/expired" : ""));
            if (moved) --m_count;
            ReportCount();
            continue;
        }
        Log("INFO", "Resending the result of " + Describe(form) + " from the outbox");
        const PostAnswer answer = Post(form);
        if (m_abort) return;  // quitting: the entry stays for the next start
        const Verdict verdict = Judge(answer);
        if (verdict == Verdict::Accepted) {
            if (m_outbox.Remove(path)) --m_count;
            Log("INFO", "The server accepted the result of " + Describe(form) + "; removed from the outbox");
            ReportCount();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pauseMs = m_options.firstResendMs;
            continue;
        }
        if (!Keepable(verdict)) {
            if (m_outbox.Remove(path)) --m_count;
            Log("WARN", "The server declined the result of " + Describe(form) + " with " +
                            (verdict == Verdict::Refused ? HttpStatusWords(answer.status)
                                                         : "|" + CutForLog(answer.body) + "|") +
                            "; removed from the outbox");
            ReportCount();
            continue;
        }
        ScheduleResend(true, RetryAfterMs(answer));
        int pauseMs;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            pauseMs = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(m_nextResend - Clock::now()).count());
        }
        Log("WARN", "Resending the result of " + Describe(form) + " failed (" + FailureText(answer) +
                        "); next try in " + Seconds(std::max(pauseMs, 0)) + " s");
        return;
    }
}

void ResultSender::Log(const std::string& level, const std::string& text) {
    wxLogMessage("[%s] %s", wxString::FromUTF8(level), wxString::FromUTF8(text));
    m_listener.OnDeliveryLog(level, text);
}

void ResultSender::ReportCount() { m_listener.OnOutboxCount(m_count); }
