/*
 * Ends process groups in two ways with the same steps, TERM, a grace period and KILL:
 * EndProcessGroupNow blocks while it polls, ProcessGroupEnder works from timer ticks on the event
 * loop. Both ask ProcessGroupAlive, which looks through /proc because a signal probe alone also
 * counts zombies. Each ender adds itself to the LiveEnders set and leaves it when deleted, so that
 * KillAllNow can reach those still at work.
 */
#include "core/run/process/ProcessGroup.h"

#include "core/run/process/ProcStat.h"
#include "core/run/clock/SteadyClock.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

namespace {

constexpr int kPollMs = 20;
// After KILL the group normally goes within milliseconds; a process in uninterruptible sleep
// (a dead network mount) may take longer, and nothing more can be done about it then.
constexpr int kAfterKillMs = 2000;

std::set<ProcessGroupEnder*>& LiveEnders() {
    static std::set<ProcessGroupEnder*> enders;
    return enders;
}

}  // namespace

bool ProcessGroupAlive(long pgid) {
    // Negated for kill(), 0 would mean the agent's own group and 1 every process it may signal.
    if (pgid <= 1) return false;
    if (kill(-static_cast<pid_t>(pgid), 0) != 0) return false;
    // The group exists; it may hold nothing but zombies, which no signal ends.
    DIR* proc = opendir("/proc");
    if (!proc) return true;
    bool alive = false;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        std::istringstream fields(ProcStatFieldsAfterName(std::strtol(entry->d_name, nullptr, 10)));
        std::string state;
        long ppid = 0, pgrp = 0;
        // A process that ended since readdir() has no fields left and is passed over.
        if (!(fields >> state >> ppid >> pgrp)) continue;
        if (pgrp == pgid && state != "Z" && state != "X") {
            alive = true;
            break;
        }
    }
    closedir(proc);
    return alive;
}

unsigned long long ProcessStartTime(long pid) {
    if (pid <= 0) return 0;
    std::istringstream fields(ProcStatFieldsAfterName(pid));
    std::string field;
    // state is field 3 of the whole line; the start time is field 22.
    for (int index = 3; index <= 22; ++index)
        if (!(fields >> field)) return 0;
    return std::strtoull(field.c_str(), nullptr, 10);
}

// False also when the group was gone before any signal. True means KILL was sent, even if
// something outlives the 2 seconds of waiting after it.
bool EndProcessGroupNow(long pgid, int graceMs) {
    if (!ProcessGroupAlive(pgid)) return false;
    kill(-static_cast<pid_t>(pgid), SIGTERM);
    long long killAt = SteadyNowMs() + std::max(graceMs, 0);
    while (SteadyNowMs() < killAt) {
        if (!ProcessGroupAlive(pgid)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    if (!ProcessGroupAlive(pgid)) return false;
    kill(-static_cast<pid_t>(pgid), SIGKILL);
    long long giveUp = SteadyNowMs() + kAfterKillMs;
    while (ProcessGroupAlive(pgid) && SteadyNowMs() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

ProcessGroupEnder* ProcessGroupEnder::Start(long pgid, int graceMs, std::function<void(bool)> done) {
    return new ProcessGroupEnder(pgid, graceMs, std::move(done));
}

ProcessGroupEnder::ProcessGroupEnder(long pgid, int graceMs, std::function<void(bool)> done)
    : m_pgid(pgid), m_killAtMs(SteadyNowMs() + std::max(graceMs, 0)), m_done(std::move(done)), m_timer([this] { OnTick(); }) {
    LiveEnders().insert(this);
    if (pgid > 1) kill(-static_cast<pid_t>(pgid), SIGTERM);
    m_timer.Start(kPollMs);
}

ProcessGroupEnder::~ProcessGroupEnder() {
    m_timer.Stop();
    LiveEnders().erase(this);
}

void ProcessGroupEnder::OnTick() {
    if (!ProcessGroupAlive(m_pgid)) {
        Finish();
        return;
    }
    long long now = SteadyNowMs();
    // KILL is sent once, and the group then gets kAfterKillMs to go; after that Finish() runs even
    // if something is left.
    if (!m_killed && now >= m_killAtMs) {
        kill(-static_cast<pid_t>(m_pgid), SIGKILL);
        m_killed = true;
        m_giveUpAtMs = now + kAfterKillMs;
    } else if (m_killed && now >= m_giveUpAtMs) {
        Finish();
    }
}

void ProcessGroupEnder::Finish() {
    m_timer.Stop();
    // done is moved out and m_killed copied because the object deletes itself before the call.
    // With done called last, nothing it does can make this method touch a freed member.
    auto done = std::move(m_done);
    bool killed = m_killed;
    delete this;
    if (done) done(killed);
}

void ProcessGroupEnder::KillAllNow() {
    std::set<ProcessGroupEnder*> enders = LiveEnders();
    for (ProcessGroupEnder* ender : enders) {
        if (ProcessGroupAlive(ender->m_pgid)) {
            kill(-static_cast<pid_t>(ender->m_pgid), SIGKILL);
            ender->m_killed = true;
        }
    }
    // One deadline serves all groups, so the waiting adds up to about 2 seconds however many there
    // are.
    long long giveUp = SteadyNowMs() + kAfterKillMs;
    for (ProcessGroupEnder* ender : enders)
        while (ProcessGroupAlive(ender->m_pgid) && SteadyNowMs() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
