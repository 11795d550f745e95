// A display of the agent's own for tests that open windows (headed browsers) on a machine that
// has none, such as a service: an Xvfb server that the agent starts, starts again when it has
// died, and ends when the agent quits. Only the tests' environment names it; the agent's own
// environment, and with it a window's display, stays as it was.
//
// The server is a direct child in a process group of its own, started outside any test. It is
// recorded as a child the agent started (NoteSpawnedChild), so the end-of-test sweep of adopted
// processes leaves it alone, and only this object reaps it. Event loop thread only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

class VirtualDisplay {
  public:
    // level "INFO", "WARN" or "ERROR"; text is one line without a line end.
    using LogSink = std::function<void(const std::string& level, const std::string& text)>;

    struct Options {
        std::string program = "Xvfb";  // looked up in the agent's PATH, then /usr/bin and /bin
        int startLimitMs = 10000;      // for the server to name its display
        int stopGraceMs = 2000;        // between TERM and KILL at the end
        int retryPauseMs = 30000;      // after a failed start of a server that had died
    };

    explicit VirtualDisplay(LogSink log = {});
    VirtualDisplay(LogSink log, Options options);
    ~VirtualDisplay();  // ends the server
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Starts the server and waits (at most startLimitMs) for its display number. On failure one
    // line says why (also in error, when given) and tests run without a display of the agent's;
    // a failed first start is not tried again.
    bool Start(std::string* error = nullptr);

    // The running server's display, ":N". A server that has died since is reaped and started
    // again first (after a failed restart, again no sooner than retryPauseMs later). Empty when
    // there is no server.
    std::string Display();

    // TERM to the server's group, up to stopGraceMs for it, then KILL; reaped either way. The
    // display is not started again after this.
    void Stop();

    // The server's process id while there is one (not yet reaped), else 0.
    pid_t Pid() const { return m_pid; }

  private:
    bool Launch(std::string& error);
    bool Exited() const;
    // Ends the server's group (TERM, grace, KILL) and reaps it; returns how it ended.
    std::string EndAndReap(int graceMs);
    std::string Reap();
    void Log(const std::string& level, const std::string& text) const;

    LogSink m_log;
    Options m_options;
    bool m_wanted = false;
    pid_t m_pid = 0;
    std::string m_display;
    long long m_nextAttemptMs = 0;
};
