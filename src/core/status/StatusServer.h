// The status endpoint: /healthz and /metrics over HTTP on a thread of its own, from snapshots,
// so that neither a scrape nor a hostile client ever waits on the agent or holds it. With a feed
// it also serves the status page for people: /, /api/status, /api/events (a stream for at most
// StatusFeed::kMaxWatchers watchers, each on a worker of its own) and /screen.png.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/status/AgentMetrics.h"

class StatusFeed;

namespace httplib {
class Server;
}

class StatusServer {
public:
    using SnapshotProvider = std::function<MetricsSnapshot()>;

    struct Limits {
        size_t workers = 2;
        size_t maxQueued = 16;
        int readTimeoutMs = 2000;   // a client that has not sent its request by then is dropped
        int writeTimeoutMs = 2000;
    };

    struct PageOptions {
        StatusFeed* feed = nullptr;  // null: /healthz and /metrics only
        std::string token;           // <agent><status_token>; empty: none configured
        std::string page;            // the rendered page (StatusPage::Render)
        // Tests: apply the rules of a listener other machines reach while listening on loopback.
        bool treatAsRemote = false;
        int eventWaitMs = 1000;      // how often an idle stream looks whether the server stops
        int keepAliveMs = 15000;     // a comment on an idle stream, so proxies keep it open
    };

    StatusServer(SnapshotProvider provider, std::string version);
    StatusServer(SnapshotProvider provider, std::string version, Limits limits);
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Before Start.
    void ServePage(PageOptions options) { m_page = std::move(options); }

    // "HOST:PORT", "[IPv6]:PORT"; port 0 takes a free one. False with `error` saying why.
    bool Start(const std::string& address, std::string& error);
    void Stop();
    bool Running() const { return m_thread.joinable(); }
    int Port() const { return m_port; }
    // "http://HOST:PORT", for the start-up line.
    std::string Url() const;

    static bool ParseAddress(const std::string& text, std::string& host, int& port, std::string& why);

private:
    void ServeWatchers(httplib::Server& server, const SnapshotProvider& provider);

    SnapshotProvider m_provider;
    std::string m_version;
    Limits m_limits;
    PageOptions m_page;
    std::shared_ptr<std::atomic<bool>> m_stopping = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    std::string m_host;
    int m_port = 0;
};
