// Pacing of the server polls: the configured interval, stretched after failures, and spread by
// random jitter so that agents started together do not poll in lock step.
#pragma once

#include <cstdint>
#include <mutex>

// ±10 %: enough to spread a fleet over a poll interval within a few polls, small enough that no
// single pause is noticeably longer than configured.
inline constexpr double kPauseJitterFraction = 0.10;

// The fraction the agent's pauses use: kPauseJitterFraction, unless TANDREL_PAUSE_JITTER=0 in the
// environment turns the jitter off (only the fleet benchmark does, to show what it is good for).
double PauseJitterFraction();

// `ms` scaled by a uniform factor in [1 - fraction, 1 + fraction]; the mean stays `ms`.
// Thread-safe (each thread draws from its own generator). A fraction ≤ 0 returns `ms`.
int JitteredPause(int ms, double fraction = PauseJitterFraction());

// The same with a caller-chosen generator state (a 64-bit seed advanced on every draw), so a
// test can draw a reproducible sequence.
int JitteredPause(int ms, double fraction, std::uint64_t& state);

class PollBackoff {
public:
    // idle_check_interval seconds × 1000, or 10000 when that lies outside 5000–30000 ms.
    static int BaseInterval(int idleCheckIntervalSeconds);

    explicit PollBackoff(int baseMs = 10000, double jitterFraction = PauseJitterFraction())
        : m_base(baseMs), m_jitter(jitterFraction) {}
    void SetBase(int baseMs);
    // The pause before the next poll: the base after a success, a growing multiple of it after
    // failures; jittered.
    int NextPollInterval(bool failed);
    void Reset();

private:
    std::mutex m_mutex;  // the GUI thread resets it when the agent is started
    int m_base;
    double m_jitter;
    double m_factor = 1.0;
};
