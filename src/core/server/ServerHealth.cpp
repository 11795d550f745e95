/*
 * Keeps the outcome of the latest server request under one mutex and turns changes of state into
 * log notes. Answered and Failed write the state and return the note for the caller to log, and
 * the getters each copy one field under the same lock.
 */
#include "core/server/ServerHealth.h"

#include <chrono>

#include "core/log/LogText.h"

namespace {

int64_t SteadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ServerHealth::Note ServerHealth::Answered() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The very first answer finds no stored error, so it gives no recovery note.
    const bool recovered = !m_online && !m_lastError.empty();
    m_online = true;
    m_checked = true;
    m_lastError.clear();
    m_lastAnswerMs = SteadyMs();
    if (recovered) return {"INFO", "The build server answers again"};
    return {};
}

ServerHealth::Note ServerHealth::Failed(const std::string& request, const std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_online = false;
    m_checked = true;
    const std::string reason = error.empty() ? "no answer" : error;
    // Only the reason is compared, so the same error from a different request stays silent too.
    if (reason == m_lastError) return {};
    m_lastError = reason;
    return {"WARN", request + " failed: " + CutForLog(reason)};
}

bool ServerHealth::Online() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_online;
}

bool ServerHealth::Checked() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_checked;
}

std::string ServerHealth::LastError() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastError;
}

int64_t ServerHealth::LastAnswerMs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastAnswerMs;
}
