#include "core/cycle/view/StatusPublisher.h"

#include "core/config/AgentConfig.h"
#include "core/cycle/BuildCycle.h"
#include "core/cycle/threads/PollBackoff.h"
#include "core/status/AgentMetrics.h"
#include "core/status/StatusFeed.h"
#include "core/status/StatusPage.h"
#include "core/status/StatusServer.h"

namespace {

// /healthz calls the loop stuck after a few seconds without a refresh; this leaves it room.
constexpr int kHeartbeatMs = 1000;

}  // namespace

StatusPublisher::StatusPublisher() : m_heartbeat([this] { Publish(); }) {}

StatusPublisher::~StatusPublisher() { Stop(); }

bool StatusPublisher::Start(const std::string& address, std::string& error) {
    if (address.empty()) return true;
    auto server = std::make_unique<StatusServer>([] { return AgentMetrics::Global().Snapshot(); }, AgentVersion);
    StatusServer::PageOptions page;
    page.feed = &StatusFeed::Global();
    page.token = m_token;
    page.page = StatusPage::Render();
    server->ServePage(std::move(page));
    StatusFeed::Global().SetEnabled(true);
    if (!server->Start(address, error)) return false;
    m_server = std::move(server);
    return true;
}

std::string StatusPublisher::Url() const { return m_server ? m_server->Url() : std::string(); }

void StatusPublisher::Follow(BuildCycle& cycle) {
    m_cycle = &cycle;
    Publish();
    m_heartbeat.Start(kHeartbeatMs);
}

void StatusPublisher::Stop() {
    m_heartbeat.Stop();
    m_cycle = nullptr;
    m_server.reset();
}

void StatusPublisher::Publish() {
    if (!m_cycle) return;
    AgentMetrics& metrics = AgentMetrics::Global();
    metrics.SetState(m_cycle->State());
    metrics.SetStarted(m_cycle->Started());
    metrics.SetBuildId(m_cycle->CurrentBuild().build_id);
    // The idle interval as configured (as the Settings page shows it): a server that stays down
    // is reported after three of them, however far the back-off has stretched the polls.
    metrics.SetPollIntervalMs(PollBackoff::BaseInterval(m_cycle->Settings().idle_check_interval));
    metrics.Heartbeat();

    if (!m_server) return;
    StatusFeed& feed = StatusFeed::Global();
    const AgentSettings settings = m_cycle->Settings();
    feed.SetAgent(settings.name, AgentVersion);
    feed.SetServer(settings.url);
    // As the window's status bar says it: a stopped agent is "Stopped" whatever its last state.
    feed.SetState(m_cycle->Started() ? m_cycle->State() : "stopped", m_cycle->CurrentBuild().build_id);
    feed.SetDisplay(m_displaySource ? m_displaySource() : std::string());
    feed.Refresh(metrics.Snapshot());
}
