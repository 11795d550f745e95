// The status endpoint of a running agent, the same in the window and the headless program: the
// endpoint's server, and the loop's heartbeat that refreshes what the endpoint shows of the cycle.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/run/clock/SteadyTimer.h"

class BuildCycle;
class StatusServer;

class StatusPublisher {
  public:
    StatusPublisher();
    ~StatusPublisher();
    StatusPublisher(const StatusPublisher&) = delete;
    StatusPublisher& operator=(const StatusPublisher&) = delete;

    // Before Start: the token other machines must show for the status page (empty: none, and
    // the page is then served on a loopback address only).
    void SetToken(const std::string& token) { m_token = token; }
    // The display the agent's tests get, asked on the loop at each heartbeat (empty: none).
    void SetDisplaySource(std::function<std::string()> source) { m_displaySource = std::move(source); }

    // Serves /healthz, /metrics and the status page on `address` ("HOST:PORT"); an empty
    // address leaves the endpoint off and is no error. False with `error` saying why the address
    // was refused. On the thread whose catalogs the page is to be translated with.
    bool Start(const std::string& address, std::string& error);
    bool Running() const { return static_cast<bool>(m_server); }
    // "http://HOST:PORT" while running.
    std::string Url() const;

    // From now on, every second on the loop (main thread): the loop's heartbeat and the cycle's
    // state, build, server and poll pacing, for the metrics and the status page's feed. Reading the cycle on the loop keeps the endpoint's thread
    // away from the cycle's locks. The cycle must outlive Stop() or this object.
    void Follow(BuildCycle& cycle);
    // Ends the heartbeat and the endpoint; before the cycle goes.
    void Stop();

  private:
    void Publish();

    std::unique_ptr<StatusServer> m_server;
    BuildCycle* m_cycle = nullptr;
    std::string m_token;
    std::function<std::string()> m_displaySource;
    SteadyTimer m_heartbeat;  // monotonic: /healthz must not call a loop dead for a clock step
};
