/*
 * Times how fast an X client answers _NET_WM_PING by playing the window manager's part itself. The
 * constructor opens the connection and asks for the root window's substructure events, through
 * which the answers arrive. FindWindowOf has to succeed before Ping, because it stores the window
 * that Ping addresses; until then Ping returns -1. Both methods use the one connection and take no
 * lock, so calls belong to one thread at a time.
 */
#include "WindowPing.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <thread>

namespace {

// The length of 64 counts 32-bit units, so at most 64 values are looked at. A property of another
// type comes back with no items and gives false. Xlib hands out format 32 data as an array of
// long, 8 bytes each on 64-bit Linux, hence the cast.
bool HasAtom(Display* display, Window window, Atom property, Atom type, unsigned long wanted) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 64, False, type, &actualType, &format, &count,
                           &after, &data) != Success ||
        !data)
        return false;
    bool found = false;
    if (format == 32) {
        const unsigned long* values = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) found = values[i] == wanted;
    }
    XFree(data);
    return found;
}

// Swallows errors about windows that vanished between listing and asking.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

WindowPing::WindowPing() {
    m_display = XOpenDisplay(nullptr);
    if (!m_display) return;
    // Xlib's default handler ends the process on a protocol error. This replacement holds for the
    // whole process, not just for this connection.
    XSetErrorHandler(IgnoreErrors);
    m_protocols = XInternAtom(m_display, "WM_PROTOCOLS", False);
    m_ping = XInternAtom(m_display, "_NET_WM_PING", False);
    m_pid = XInternAtom(m_display, "_NET_WM_PID", False);
    // The answer is sent to the root window for whoever watches its children.
    XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
}

WindowPing::~WindowPing() {
    if (m_display) XCloseDisplay(m_display);
}

bool WindowPing::FindWindowOf(pid_t pid, int timeoutMs) {
    if (!m_display) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count && !m_window; ++i) {
                XWindowAttributes attributes;
                if (!XGetWindowAttributes(m_display, children[i], &attributes) ||
                    attributes.map_state != IsViewable)
                    continue;
                if (HasAtom(m_display, children[i], m_pid, XA_CARDINAL, static_cast<unsigned long>(pid)) &&
                    HasAtom(m_display, children[i], m_protocols, XA_ATOM, m_ping))
                    m_window = children[i];
            }
            if (children) XFree(children);
        }
        if (m_window) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

double WindowPing::Ping(int timeoutMs) {
    if (!m_display || !m_window) return -1;
    // A late answer to a ping that timed out carries an older number and is dropped below: ping 2
    // ignores the answer to ping 1.
    const long serial = ++m_serial;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = m_window;
    event.xclient.message_type = m_protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(m_ping);
    event.xclient.data.l[1] = serial;  // the time stamp field: comes back unchanged
    event.xclient.data.l[2] = static_cast<long>(m_window);
    const auto start = std::chrono::steady_clock::now();
    XSendEvent(m_display, m_window, False, NoEventMask, &event);
    XFlush(m_display);
    const auto end = start + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Xlib's queue is drained before poll, because events already read from the socket would
        // not wake it.
        while (XPending(m_display)) {
            XEvent answer;
            XNextEvent(m_display, &answer);
            if (answer.type == ClientMessage && answer.xclient.message_type == m_protocols &&
                static_cast<unsigned long>(answer.xclient.data.l[0]) == m_ping &&
                answer.xclient.data.l[1] == serial)
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return -1;
        pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
        // The cast rounds down, so with 0.4 ms left the timeout would be 0 and the loop would
        // spin; the extra 1 makes it wait.
        poll(&fd, 1,
             static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1);
    }
}
