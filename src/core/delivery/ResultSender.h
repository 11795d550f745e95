// The one thread that posts test results. A handed-over result gets the usual three attempts one
// second apart; when the last of them did not reach the server (no connection, dropped, timed
// out, or an HTTP status of 500 and above) it is kept in the outbox and resent from there, oldest first, with
// a growing pause, until the server answers. The GUI thread only hands results over and hears the
// outcome, so a silent or crawling server never freezes the window.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "core/delivery/Outbox.h"
#include "core/delivery/ResultForm.h"

enum class DeliveryOutcome {
    Accepted,  // the server answered "OK"
    Declined,  // the server answered the last attempt, but not "OK": not kept, as before
    Kept,      // the server could not be reached: kept in the outbox
    Lost,      // could not be reached, and the outbox could not be written either
};

// Told from the sender thread; implementations forward to their own thread.
class DeliveryListener {
  public:
    virtual ~DeliveryListener() = default;
    // A line for the log page (level word, text).
    virtual void OnDeliveryLog(const std::string& level, const std::string& text) = 0;
    virtual void OnResultHandled(uint64_t id, DeliveryOutcome outcome) = 0;
    virtual void OnOutboxCount(int count) = 0;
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
    };

    ResultSender(const std::string& outboxFolder, DeliveryListener& listener, Options options);
    ~ResultSender();
    ResultSender(const ResultSender&) = delete;
    ResultSender& operator=(const ResultSender&) = delete;

    // Starts the thread; it goes through the outbox at once.
    void Start();
    // Ends the transfer in flight, keeps unsent results in the outbox and joins the thread.
    void Stop();

    // Queues a new result for its three attempts; the id comes back with the outcome.
    uint64_t Submit(ResultForm form);

    const Outbox& Box() const { return m_outbox; }

  private:
    using Clock = std::chrono::steady_clock;
    struct Job {
        uint64_t id;
        ResultForm form;
    };

    void Run();
    void Deliver(Job& job);
    void ResendOutbox();
    PostAnswer Post(const ResultForm& form);
    void Keep(const Job& job, bool announce);
    void ScheduleResend(bool failed);
    bool WaitFor(int ms);  // false when a stop came
    void Log(const std::string& level, const std::string& text);
    void ReportCount();

    Outbox m_outbox;
    DeliveryListener& m_listener;
    Options m_options;

    std::mutex m_mutex;  // guards the queue and the schedule
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stop = false;
    uint64_t m_nextId = 1;
    bool m_resendScheduled = false;
    Clock::time_point m_nextResend;
    int m_pauseMs = 0;

    std::atomic<bool> m_abort{false};
    std::mt19937 m_random;  // sender thread only
    std::thread m_thread;
};
