#include "core/status/StatusServer.h"
#include "core/threads/WorkerThreadSignals.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "core/status/BoundedTaskQueue.h"
#include "core/status/MetricsExposition.h"

StatusServer::StatusServer(SnapshotProvider provider, std::string version)
    : StatusServer(std::move(provider), std::move(version), Limits()) {}

StatusServer::StatusServer(SnapshotProvider provider, std::string version, Limits limits)
    : m_provider(std::move(provider)), m_version(std::move(version)), m_limits(limits) {}

StatusServer::~StatusServer() { Stop(); }

bool StatusServer::ParseAddress(const std::string& text, std::string& host, int& port, std::string& why) {
    std::string portText;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            why = "'" + text + "' is not [IPv6]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) {
            why = "'" + text + "' is not HOST:PORT";
            return false;
        }
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    if (host.empty()) {
        why = "'" + text + "' names no host (use 127.0.0.1 for this machine only)";
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long value = portText.empty() ? -1 : std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || errno != 0 || value < 0 || value > 65535) {
        why = "'" + text + "': the port must be a number from 0 to 65535";
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

std::string StatusServer::Url() const {
    const bool v6 = m_host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + m_host + "]" : m_host) + ":" + std::to_string(m_port);
}

bool StatusServer::Start(const std::string& address, std::string& error) {
    Stop();
    int port = 0;
    if (!ParseAddress(address, m_host, port, error)) return false;

    auto server = std::make_unique<httplib::Server>();
    const Limits limits = m_limits;
    server->new_task_queue = [limits] { return new BoundedTaskQueue(limits.workers, limits.maxQueued); };
    server->set_read_timeout(limits.readTimeoutMs / 1000, (limits.readTimeoutMs % 1000) * 1000);
    server->set_write_timeout(limits.writeTimeoutMs / 1000, (limits.writeTimeoutMs % 1000) * 1000);
    server->set_keep_alive_max_count(1);
    server->set_keep_alive_timeout(1);
    server->set_payload_max_length(4096);
    // The library's default adds SO_REUSEPORT, which would let a second agent on this machine
    // share the port and answer for the first. SO_REUSEADDR alone still allows a quick restart.
    server->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    SnapshotProvider provider = m_provider;
    const std::string version = m_version;
    server->Get("/healthz", [provider](const httplib::Request&, httplib::Response& res) {
        const HealthVerdict verdict = CheckHealth(provider(), AgentMetrics::SteadyNowMs());
        res.status = verdict.healthy ? 200 : 503;
        res.set_content(verdict.text + "\n", "text/plain; charset=utf-8");
    });
    server->Get("/metrics", [provider, version](const httplib::Request&, httplib::Response& res) {
        res.set_content(RenderMetrics(provider(), version, ResidentMemoryBytes()),
                        "text/plain; version=0.0.4; charset=utf-8");
    });
    // Unknown paths get httplib's 404 with an empty body; other methods likewise.

    if (port == 0) {
        port = server->bind_to_any_port(m_host);
        if (port <= 0) {
            error = "cannot listen on " + address;
            return false;
        }
    } else if (!server->bind_to_port(m_host, port)) {
        error = "cannot listen on " + address + " (in use, or not an address of this machine)";
        return false;
    }
    m_port = port;
    m_server = std::move(server);
    httplib::Server* raw = m_server.get();
    m_thread = std::thread([raw] {
        LeaveSignalsToTheLoop();
        BoundedTaskQueue::BlockBrokenPipeSignal();
        raw->listen_after_bind();
    });
    // A stop that came before the listening loop began would not end it.
    for (int i = 0; i < 200 && !raw->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

void StatusServer::Stop() {
    if (m_server) m_server->stop();
    if (m_thread.joinable()) m_thread.join();
    m_server.reset();
}
