// The status endpoint: /healthz and /metrics over HTTP on a thread of its own, from snapshots,
// so that neither a scrape nor a hostile client ever waits on the agent or holds it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/status/AgentMetrics.h"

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

    StatusServer(SnapshotProvider provider, std::string version);
    StatusServer(SnapshotProvider provider, std::string version, Limits limits);
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // "HOST:PORT", "[IPv6]:PORT"; port 0 takes a free one. False with `error` saying why.
    bool Start(const std::string& address, std::string& error);
    void Stop();
    bool Running() const { return m_thread.joinable(); }
    int Port() const { return m_port; }
    // "http://HOST:PORT", for the start-up line.
    std::string Url() const;

    static bool ParseAddress(const std::string& text, std::string& host, int& port, std::string& why);

private:
    SnapshotProvider m_provider;
    std::string m_version;
    Limits m_limits;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    std::string m_host;
    int m_port = 0;
};
