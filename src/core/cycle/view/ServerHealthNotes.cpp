/*
 * Folds the answers to build checks and next-test requests into one ServerHealth through Note;
 * build checks and heartbeats also update the online indicator.
 */
#include "core/cycle/view/ServerHealthNotes.h"

#include "core/log/ActivityLog.h"
#include "core/server/TandrelIntegration.h"
#include "core/status/StatusFeed.h"

ServerHealthNotes::ServerHealthNotes(Channels channels) : m_channels(std::move(channels)) {}

void ServerHealthNotes::BuildCheck(const BuildCheckResult& answer) {
    Note(answer.ServerAnswered(), "Build check", answer.error);
    // Read after Note, so the indicator shows the state this answer led to.
    m_channels.showOnline(m_health.Online());
}

void ServerHealthNotes::NextTest(bool answered, const std::string& error) {
    Note(answered, "Next test request", error);
}

void ServerHealthNotes::Heartbeat() {
    if (m_health.Checked()) m_channels.showOnline(m_health.Online());
}

void ServerHealthNotes::Note(bool answered, const std::string& request, const std::string& error) {
    const ServerHealth::Note note = answered ? m_health.Answered() : m_health.Failed(request, error);
    StatusFeed::Global().ServerAnswer(answered, error.empty() ? "no answer" : error);
    // A note without a level gives no Log page line, though the feed has heard the answer.
    if (!note.level.empty()) m_channels.logLine(MakeTaggedLogLine(note.level, note.text));
}
