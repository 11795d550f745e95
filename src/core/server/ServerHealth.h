// Whether the build server answers: the one owner of "online". Every request to the server
// (build check, next test, build completed, result post) reports here; the online indicator, the
// status text, the status endpoint and the console read it. Any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class ServerHealth {
  public:
    // What the Log page should say about the change an answer made, if anything: a failure once
    // per distinct reason, and the recovery once.
    struct Note {
        std::string level;  // "" : nothing to say
        std::string text;
    };
    Note Answered();
    // `request` names what failed in the Log line ("Build check", "Next test request").
    Note Failed(const std::string& request, const std::string& error);

    bool Online() const;
    // At least one request has ended, answered or not.
    bool Checked() const;
    std::string LastError() const;
    // Steady-clock milliseconds of the last answer; 0 before the first.
    int64_t LastAnswerMs() const;

  private:
    mutable std::mutex m_mutex;
    bool m_online = false;
    bool m_checked = false;
    std::string m_lastError;
    int64_t m_lastAnswerMs = 0;
};
