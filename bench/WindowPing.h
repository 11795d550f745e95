// How long a program's window takes to answer a window manager's ping (_NET_WM_PING). GTK answers
// from its main loop, so the answer time is how long that loop was busy: a stall shows as a slow
// answer. Works on a display without a window manager, such as a private Xvfb.
#pragma once

#include <sys/types.h>

#include <string>

class WindowPing {
  public:
    // Opens the display named by $DISPLAY; Ready() is false when that failed.
    WindowPing();
    ~WindowPing();
    WindowPing(const WindowPing&) = delete;
    WindowPing& operator=(const WindowPing&) = delete;

    bool Ready() const { return m_display != nullptr; }
    // Finds the top-level window of process pid that takes pings; false after the timeout.
    bool FindWindowOf(pid_t pid, int timeoutMs);
    // Sends one ping and waits for its answer: milliseconds, or -1 after the timeout.
    double Ping(int timeoutMs);

  private:
    struct _XDisplay* m_display = nullptr;
    unsigned long m_window = 0;
    unsigned long m_protocols = 0;
    unsigned long m_ping = 0;
    unsigned long m_pid = 0;
    long m_serial = 0;
};
