#include "core/run/process/StopSignals.h"

#include "core/run/process/SyncCommand.h"

namespace {

volatile sig_atomic_t g_stopSignals = 0;
volatile sig_atomic_t g_lastSignal = 0;

// A signal only needs noticing within a fraction of a second; the check costs nothing.
constexpr int kCheckIntervalMs = 100;

extern "C" void CountStopSignal(int signal) {
    g_lastSignal = signal;
    g_stopSignals = g_stopSignals + 1;
}

}  // namespace

int StopSignalsReceived() { return g_stopSignals; }

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> onSignal)
    : m_onSignal(std::move(onSignal)), m_timer([this] { OnTick(); }) {
    m_seen = g_stopSignals;
    struct sigaction action {};
    action.sa_handler = CountStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, &m_oldTerm);
    sigaction(SIGINT, &action, &m_oldInt);
    sigaction(SIGHUP, &action, &m_oldHup);
    m_timer.Start(kCheckIntervalMs);
}

StopSignalWatcher::~StopSignalWatcher() {
    m_timer.Stop();
    sigaction(SIGTERM, &m_oldTerm, nullptr);
    sigaction(SIGINT, &m_oldInt, nullptr);
    sigaction(SIGHUP, &m_oldHup, nullptr);
}

void StopSignalWatcher::OnTick() {
    // The command is being ended because of this signal; acting on it from inside the handler
    // that waits for the command would re-enter the build cycle.
    if (SyncCommandInProgress()) return;
    int count = g_stopSignals;
    while (m_seen < count) {
        ++m_seen;
        if (m_onSignal) m_onSignal(g_lastSignal);
    }
}
