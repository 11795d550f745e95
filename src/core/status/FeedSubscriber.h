// One watcher of the live feed (a browser's event stream): a bounded queue of ready-to-send
// frames. The agent's side only ever appends under a short lock and never waits. A watcher that
// reads too slowly loses output frames, and the next frame it gets says how many; the other
// frames (state, results) are never dropped silently: one that does not fit even in twice the
// bounds closes the watcher, whose page then connects again and starts from a fresh snapshot.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

class FeedSubscriber {
  public:
    struct Limits {
        size_t maxFrames = 512;
        size_t maxBytes = 1024 * 1024;
    };

    FeedSubscriber() = default;
    explicit FeedSubscriber(Limits limits) : m_limits(limits) {}

    enum class Kind {
        Output,    // dropped and counted when it does not fit
        Event,     // kept up to twice the bounds, else the watcher is closed
        Snapshot,  // the first frame, whatever its size
    };
    // Never blocks.
    void Push(std::string frame, Kind kind);
    // Waits at most timeoutMs for frames; returns what is queued (a "missed" notice first when
    // frames were dropped since the last call). Empty on timeout or once closed.
    std::deque<std::string> Take(int timeoutMs);
    void Close();
    bool Closed() const;
    size_t QueuedBytes() const;
    unsigned long long Missed() const;

  private:
    Limits m_limits;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::string> m_frames;
    size_t m_bytes = 0;
    unsigned long long m_missedSinceTake = 0;
    unsigned long long m_missedTotal = 0;
    bool m_closed = false;
};
