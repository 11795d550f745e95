#include "core/cycle/threads/PollBackoff.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

namespace {

// splitmix64: tiny state, good spread, and no shared generator to lock between worker threads.
std::uint64_t NextRandom(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Seeded per thread from the OS and the clock, so that agents started in the same second on
// machines cloned from one image still draw different sequences.
std::uint64_t& ThreadState() {
    thread_local std::uint64_t state = [] {
        std::random_device device;
        std::uint64_t seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
        seed ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        seed ^= std::hash<std::thread::id>{}(std::this_thread::get_id());
        return seed;
    }();
    return state;
}

}  // namespace

int JitteredPause(int ms, double fraction, std::uint64_t& state) {
    if (fraction <= 0 || ms <= 0) return ms;
    // 53 random bits → a uniform double in [0, 1).
    const double unit = static_cast<double>(NextRandom(state) >> 11) * (1.0 / 9007199254740992.0);
    const double factor = 1.0 - fraction + 2.0 * fraction * unit;
    return static_cast<int>(std::lround(ms * factor));
}

int JitteredPause(int ms, double fraction) { return JitteredPause(ms, fraction, ThreadState()); }

double PauseJitterFraction() {
    static const double fraction = [] {
        const char* off = std::getenv("TANDREL_PAUSE_JITTER");
        return off && std::string(off) == "0" ? 0.0 : kPauseJitterFraction;
    }();
    return fraction;
}

int PollBackoff::BaseInterval(int seconds) {
    long long ms = static_cast<long long>(seconds) * 1000;
    return (ms < 5000 || ms > 30000) ? 10000 : static_cast<int>(ms);
}

void PollBackoff::SetBase(int baseMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_base = baseMs;
}

int PollBackoff::NextPollInterval(bool failed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!failed) {
        m_factor = 1.0;
        return JitteredPause(m_base, m_jitter);
    }
    m_factor += 0.1;
    if (m_factor > 3.0) m_factor = 1.0;
    int ms = static_cast<int>(m_base * m_factor);
    if (ms < 5000) {
        ms = 10000;
    } else if (ms > 60000) {
        m_factor = 1.0;
        ms = m_base;
    }
    return JitteredPause(ms, m_jitter);
}

void PollBackoff::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_factor = 1.0;
}
