#include "core/delivery/ResultSender.h"

#include <wx/log.h>

#include <algorithm>

#include "core/log/Console.h"
#include "core/log/LogText.h"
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
    return "HTTP " + std::to_string(answer.status);
}

// The server saw the request and decided: whatever it said, another try would not be new.
bool Answered(const PostAnswer& answer) { return answer.transferred && answer.status < 500; }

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
    m_thread = std::thread([this] { Run(); });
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

uint64_t ResultSender::Submit(ResultForm form) {
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        id = m_nextId++;
        m_jobs.push_back({id, std::move(form)});
    }
    m_wake.notify_all();
    return id;
}

void ResultSender::Run() {
    m_outbox.RemoveLeftovers(10 * 60 * 1000);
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

PostAnswer ResultSender::Post(const ResultForm& form) {
    FormBlob zip{"screenshot_zip", form.zipName, "application/zip", form.zipBytes};
    PostAnswer answer = PostMultipartFormAnswer(form.url, form.fields, form.hasZip ? &zip : nullptr,
                                                m_options.attemptDeadlineMs, &m_abort);
    AgentMetrics::Global().CountServerRequest("report_test_result", answer.transferred);
    return answer;
}

void ResultSender::Deliver(Job& job) {
    const ResultForm& form = job.form;
    // The last attempt decides: an "Error" followed by silence says more about the server going
    // away than about the result, and the described retries treat "Error" as passing anyway.
    bool answered = false;
    std::string response;
    for (int counter = 0; counter < 3;) {
        wxLogMessage(form.hasZip ? "[DEBUG] About to post result with screenshot ..."
                                 : "[DEBUG] About to post result ...");
        const PostAnswer answer = Post(form);
        response = answer.body;
        // The answer is the server's text: cut and escaped before it goes into any log line.
        const std::string shown = CutForLog(response);
        PrintOut("[DEBUG] post server response: " + shown + "\n");
        ++counter;
        wxLogMessage("[DEBUG] Post '%s' test result response [%d]: %s", wxString::FromUTF8(CutForLog(form.specFile)),
                     counter, wxString::FromUTF8(shown));
        if (answer.transferred && response == "OK") {
            m_listener.OnResultHandled(job.id, DeliveryOutcome::Accepted);
            // The server is reachable again: what waits in the outbox need not wait out its pause.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_resendScheduled) {
                m_nextResend = Clock::now();
                m_pauseMs = m_options.firstResendMs;
            }
            return;
        }
        if (!answer.transferred)
            wxLogMessage("[WARN] Post '%s' test result failed: %s", wxString::FromUTF8(form.specFile),
                         wxString::FromUTF8(answer.error));
        answered = Answered(answer);
        if (m_abort) break;  // quitting: not a failure of the server
        m_listener.OnDeliveryLog("WARN", "[" + std::to_string(counter) +
                                             "]  Post results failed with response: |" + shown + "|");
        if (!WaitFor(m_options.retryWaitMs)) break;
    }
    if (m_abort) {
        // Quitting in the middle: keep what the server did not answer, say nothing more.
        if (!answered) Keep(job, false);
        return;
    }
    if (answered) {
        m_listener.OnResultHandled(job.id, DeliveryOutcome::Declined);
        return;
    }
    Keep(job, true);
}

void ResultSender::Keep(const Job& job, bool announce) {
    std::string error;
    const std::string path = m_outbox.Store(job.form, &error);
    if (path.empty()) {
        Log("WARN", "Could not keep the result of " + Describe(job.form) + " in the outbox: " + error);
        if (announce) m_listener.OnResultHandled(job.id, DeliveryOutcome::Lost);
        return;
    }
    const int count = m_outbox.Count();
    Log("WARN", "Kept the result of " + Describe(job.form) + " in the outbox; " + std::to_string(count) +
                    " waiting to be sent");
    m_listener.OnOutboxCount(count);
    ScheduleResend(false);
    if (announce) m_listener.OnResultHandled(job.id, DeliveryOutcome::Kept);
}

void ResultSender::ScheduleResend(bool failed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!failed) {
        if (m_resendScheduled) return;  // an earlier entry already set the pace
        m_pauseMs = m_options.firstResendMs;
    }
    std::uniform_real_distribution<double> spread(1.0 - m_options.jitter, 1.0 + m_options.jitter);
    const int pause = static_cast<int>(m_pauseMs * spread(m_random));
    m_nextResend = Clock::now() + std::chrono::milliseconds(pause);
    m_resendScheduled = true;
    m_pauseMs = std::min(m_pauseMs * 2, m_options.maxResendMs);
}

void ResultSender::ResendOutbox() {
    for (const std::string& path : m_outbox.List()) {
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
        const std::string name = path.substr(path.find_last_of('/') + 1);
        ResultForm form;
        std::string error;
        if (!m_outbox.Load(path, form, &error)) {
            const bool moved = !m_outbox.MoveInto(path, m_outbox.UnreadableFolder()).empty();
            Log("WARN", "Skipped the unreadable outbox entry " + name + " (" + error + ")" +
                            (moved ? "; moved to outbox/unreadable" : ""));
            ReportCount();
            continue;
        }
        if (WallClockMs() - form.createdMs > m_options.expireAfterMs) {
            const bool moved = !m_outbox.MoveInto(path, m_outbox.ExpiredFolder()).empty();
            Log("WARN", "The result of " + Describe(form) + " waited more than 24 hours and was not sent" +
                            (moved ? "; moved to outbox/expired" : ""));
            ReportCount();
            continue;
        }
        Log("INFO", "Resending the result of " + Describe(form) + " from the outbox");
        const PostAnswer answer = Post(form);
        if (m_abort) return;  // quitting: the entry stays for the next start
        if (answer.transferred && answer.body == "OK") {
            m_outbox.Remove(path);
            Log("INFO", "The server accepted the result of " + Describe(form) + "; removed from the outbox");
            ReportCount();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pauseMs = m_options.firstResendMs;
            continue;
        }
        if (Answered(answer)) {
            m_outbox.Remove(path);
            Log("WARN", "The server declined the result of " + Describe(form) + " with |" + CutForLog(answer.body) +
                            "|; removed from the outbox");
            ReportCount();
            continue;
        }
        ScheduleResend(true);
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

void ResultSender::ReportCount() { m_listener.OnOutboxCount(m_outbox.Count()); }
