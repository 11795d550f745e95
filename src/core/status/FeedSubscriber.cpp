/*
 * Push appends frames and Take hands over the whole queue at once, both under m_mutex, with m_wake
 * waking the taker. m_bytes follows the sizes of the queued frames and goes back to 0 whenever the
 * queue is emptied. Closing is final: later pushes are ignored and Take returns nothing, so a
 * caller needs Closed to tell that from a timeout.
 */
#include "core/status/FeedSubscriber.h"

#include <chrono>

void FeedSubscriber::Push(std::string frame, Kind kind) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) return;
        // By default output stops at 512 frames or 1 MiB, while events may go on to 1024 frames
        // and 2 MiB, so a queue filled by output still has room for them.
        const size_t factor = kind == Kind::Event ? 2 : 1;
        const bool fits = m_frames.size() < factor * m_limits.maxFrames &&
                          m_bytes + frame.size() <= factor * m_limits.maxBytes;
        if (!fits && kind == Kind::Output) {
            ++m_missedSinceTake;
            ++m_missedTotal;
            return;
        }
        if (!fits && kind == Kind::Event) {
            m_closed = true;
            m_frames.clear();
            m_bytes = 0;
        } else {
            // A Snapshot that does not fit also comes here and is queued regardless.
            m_bytes += frame.size();
            m_frames.push_back(std::move(frame));
        }
    }
    m_wake.notify_all();
}

std::deque<std::string> FeedSubscriber::Take(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The missed count is part of the condition because an output frame larger than maxBytes is
    // dropped even from an empty queue, and the watcher should still hear of it.
    m_wake.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [this] { return m_closed || !m_frames.empty() || m_missedSinceTake > 0; });
    std::deque<std::string> out;
    if (m_closed) return out;
    if (m_missedSinceTake > 0) {
        out.push_back("event: missed\ndata: {\"frames\":" + std::to_string(m_missedSinceTake) + "}\n\n");
        // Only the count for the next notice restarts; m_missedTotal keeps growing for Missed.
        m_missedSinceTake = 0;
    }
    out.insert(out.end(), std::make_move_iterator(m_frames.begin()), std::make_move_iterator(m_frames.end()));
    m_frames.clear();
    m_bytes = 0;
    return out;
}

void FeedSubscriber::Close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_frames.clear();
        m_bytes = 0;
    }
    m_wake.notify_all();
}

bool FeedSubscriber::Closed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

size_t FeedSubscriber::QueuedBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}

unsigned long long FeedSubscriber::Missed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_missedTotal;
}
