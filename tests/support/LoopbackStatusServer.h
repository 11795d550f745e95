// The status endpoint's server for tests: on a free port of 127.0.0.1, answering from metrics of
// its own. Set the metrics up and, for the page, call ServePage on `server` before Start.
#pragma once

#include <string>

#include "core/status/AgentMetrics.h"
#include "core/status/StatusServer.h"

struct LoopbackStatusServer {
    AgentMetrics metrics;
    StatusServer server;
    int port = 0;  // after Start; 0 until then and after a failed start

    explicit LoopbackStatusServer(StatusServer::Limits limits = StatusServer::Limits())
        : server([this] { return metrics.Snapshot(); }, "1.2.3", limits) {}

    // False with `error` saying why the listener could not be opened.
    bool Start(std::string& error) {
        if (!server.Start("127.0.0.1:0", error)) return false;
        port = server.Port();
        return port > 0;
    }
};
