// What the server's answers make of "online": every answer of the worker threads feeds the
// health, the status feed hears it, the Log page hears a change, and the online indicator is
// told. Any thread (the worker threads call).
#pragma once

#include <functional>
#include <string>

#include "core/server/ServerHealth.h"

struct BuildCheckResult;

class ServerHealthNotes {
  public:
    struct Channels {
        std::function<void(const std::string& taggedLine)> logLine;
        std::function<void(bool online)> showOnline;
    };

    explicit ServerHealthNotes(Channels channels);

    void BuildCheck(const BuildCheckResult& answer);
    void NextTest(bool answered, const std::string& error);
    // The heartbeat carries what the last request found: online only after an answer, and
    // nothing before the first request has ended (offline then would only be a guess).
    void Heartbeat();
    const ServerHealth& Health() const { return m_health; }

  private:
    void Note(bool answered, const std::string& request, const std::string& error);

    Channels m_channels;
    ServerHealth m_health;
};
