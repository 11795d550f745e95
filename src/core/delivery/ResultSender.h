// The one thread that posts test results. A handed-over result gets the usual three attempts one
// second apart. What the server's answer means:
//   2xx "OK"                       accepted
//   2xx anything else              tried again; after the third, declined (as described)
//   3xx                            kept in the outbox at once; the target is logged, never followed
//   408, 429, 5xx, no answer       tried again; after the third, kept in the outbox
//   Retry-After (seconds or date)  no new try before it (at most 5 minutes): kept at once when it
//                                  asks for longer than the pause between attempts
//   any other 4xx                  declined at once, with a warning naming the status
// Kept results are resent from the outbox, oldest first, with a growing pause, until the server
// decides. The GUI thread only hands results over and hears the outcome, so a silent or crawling
// server never freezes the window.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "core/config/TlsSettings.h"
#include "core/delivery/Outbox.h"
#include "core/delivery/ResultForm.h"

enum class DeliveryOutcome {
    Accepted,  // the server answered "OK"
    Declined,  // the server refused it (a 4xx, or no "OK" three times): not kept
    Kept,      // the server could not be reached or asked for later: kept in the outbox
    Lost,      // could not be reached, and the outbox could not be written either
};

// Told from the sender thread; implementations forward to their own thread.
class DeliveryListener {
  public:
    virtual ~DeliveryListener() = default;
    // A line for the log page (level word, text).
    virtual void OnDeliveryLog(const std::string& level, const std::string& text) = 0;
    virtual void OnOutboxCount(int count) = 0;
};

// Whoever submits results hears what became of them, by the id Submit gave: told from the
// sender thread, once per submitted result.
class OutcomeListener {
  public:
    virtual ~OutcomeListener() = default;
    virtual void OnResultHandled(uint64_t id, DeliveryOutcome outcome) = 0;
};

class ResultSender {
  public:
    struct Options {
        int retryWaitMs = 1000;          // after each unanswered attempt of a new result
        long attemptDeadlineMs = 60000;  // one POST, start to end
        int firstResendMs = 5000;        // outbox: first pause, doubled after each failure
        int maxResendMs = 300000;        // ... up to this
        double jitter = 0.2;             // pauses vary by up to this fraction either way
        int64_t expireAfterMs = 24LL * 3600 * 1000;
        int maxRetryAfterMs = 300000;  // a server's Retry-After is honoured up to this
        // The clocks an outbox entry's age is told by (null: the machine's); tests step them.
        std::function<ResultClocks()> clocks;
    };

    ResultSender(const std::string& outboxFolder, DeliveryListener& listener, Options options);
    ~ResultSender();
    ResultSender(const ResultSender&) = delete;
    ResultSender& operator=(const ResultSender&) = delete;

    // Starts the thread; it goes through the outbox at once.
    void Start();
    // Ends the transfer in flight, keeps unsent results in the outbox and joins the thread.
    void Stop();

    // A result written to the outbox before its first attempt and held there by this agent
    // (no resend pass and no other agent sharing the folder sends it meanwhile). Should the agent
    // die before the server decides, the next start sends it from there.
    struct Persisted {
        std::string path;  // "": it could not be written (error says why)
        std::shared_ptr<OutboxClaim> claim;
        std::string error;
    };
    // From any thread; the result's bytes are on disk when it returns.
    Persisted Persist(const ResultForm& form);

    // Queues a new result for its three attempts; the id comes back with the outcome. A result
    // not persisted yet is persisted first, on the calling thread. Accepted or declined, its
    // outbox entry goes; kept, it stays.
    uint64_t Submit(ResultForm form);
    uint64_t Submit(ResultForm form, Persisted persisted);
    // A persisted result that will not be submitted after all: its entry goes.
    void Discard(Persisted& persisted);

    // Null: outcomes go unheard. Returns once no call to the previous listener is under way, so
    // a listener that unsets itself may go away afterwards. Any thread.
    void SetOutcomeListener(OutcomeListener* listener);

    // The build server's URL and private TLS settings, used from the next attempt on. A result
    // whose URL has another origin (kept in the outbox before the server changed) goes without them.
    void UseServer(const std::string& serverUrl, const TlsSettings& tls);

    const Outbox& Box() const { return m_outbox; }

  private:
    using Clock = std::chrono::steady_clock;
    struct Job {
        uint64_t id;
        ResultForm form;
        Persisted persisted;
    };

    void Run();
    void Deliver(Job& job);
    void ResendOutbox();
    PostAnswer Post(const ResultForm& form);
    void Keep(const Job& job, bool announce, int notBeforeMs = 0);
    void Settle(Job& job, DeliveryOutcome outcome);
    void ScheduleResend(bool failed, int notBeforeMs = 0);
    int RetryAfterMs(const PostAnswer& answer) const;
    bool WaitFor(int ms);  // false when a stop came
    void Log(const std::string& level, const std::string& text);
    void ReportCount();
    void TellOutcome(uint64_t id, DeliveryOutcome outcome);

    Outbox m_outbox;
    DeliveryListener& m_listener;
    Options m_options;

    std::mutex m_mutex;  // guards the queue, the schedule and the server's TLS settings
    std::string m_serverUrl;
    TlsSettings m_tls;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stop = false;
    uint64_t m_nextId = 1;
    bool m_resendScheduled = false;
    Clock::time_point m_nextResend;
    int m_pauseMs = 0;
    int m_count = 0;  // entries kept in the outbox as this thread last knew them; sender thread only
    std::set<std::string> m_inFlight;  // persisted entries of results not decided yet; guarded by m_mutex

    std::mutex m_outcomeMutex;  // held while the outcome listener is told, and while it is changed
    OutcomeListener* m_outcomeListener = nullptr;

    std::atomic<bool> m_abort{false};
    std::mt19937 m_random;  // sender thread only
    std::thread m_thread;
};
