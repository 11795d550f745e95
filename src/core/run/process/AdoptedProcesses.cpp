/*
 * Finds and ends children of this process that it did not start itself. AdoptedChildren scans
 * /proc for children whose start time lies in a window and whose pid is not in the mutex-guarded
 * set of noted ones. EndAdoptedChildren repeats that scan, signalling and reaping until none is
 * left or it gives up. A child of the agent's own must be noted before a sweep sees it, or it is
 * ended as adopted.
 */
#include "core/run/process/AdoptedProcesses.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/run/process/ProcStat.h"
#include "core/run/process/ProcessGroup.h"

namespace {

std::mutex g_spawnedMutex;
std::set<pid_t>& Spawned() {
    static std::set<pid_t> pids;
    return pids;
}

// The parent pid and start time of a process from /proc/PID/stat; false when it is gone.
bool ReadStat(pid_t pid, pid_t& parent, unsigned long long& started, char& state) {
    const std::string text = ReadProcStat(pid);
    // The command name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')'; two characters on is the state.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long ppid = 0;
    fields >> state >> ppid;
    // Fields 5 to 21 (pgrp .. itrealvalue), then field 22: the start time.
    for (int i = 5; i <= 21 && fields >> field; ++i) {
    }
    if (!(fields >> started)) return false;
    parent = static_cast<pid_t>(ppid);
    return true;
}

bool IsSpawned(pid_t pid) {
    std::lock_guard<std::mutex> lock(g_spawnedMutex);
    return Spawned().count(pid) > 0;
}

long long NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool BecomeChildSubreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

void NoteSpawnedChild(pid_t pid) {
    std::lock_guard<std::mutex> lock(g_spawnedMutex);
    Spawned().insert(pid);
}

void ForgetSpawnedChild(pid_t pid) {
    std::lock_guard<std::mutex> lock(g_spawnedMutex);
    Spawned().erase(pid);
}

unsigned long long TicksSinceBoot() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const long hz = sysconf(_SC_CLK_TCK);
    // Whole seconds and the rest are converted apart: at 100 ticks a second, 12.34 s gives 1200 +
    // 34 = 1234.
    return static_cast<unsigned long long>(now.tv_sec) * hz + static_cast<unsigned long long>(now.tv_nsec) * hz / 1000000000ULL;
}

std::vector<pid_t> AdoptedChildren(unsigned long long startedAfter, unsigned long long startedBefore) {
    std::vector<pid_t> found;
    const pid_t self = getpid();
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long value = std::strtol(entry->d_name, &end, 10);
        if (!end || *end != '\0' || value <= 0) continue;
        const pid_t pid = static_cast<pid_t>(value);
        pid_t parent = 0;
        unsigned long long started = 0;
        char state = 0;
        if (!ReadStat(pid, parent, started, state) || parent != self) continue;
        if (started < startedAfter || started > startedBefore) continue;
        if (IsSpawned(pid)) continue;
        found.push_back(pid);
    }
    closedir(proc);
    return found;
}

int EndAdoptedChildren(unsigned long long startedAfter, int graceMs) {
    // Taken once, so processes started after the sweep began stay out of every scan below.
    const unsigned long long startedBefore = TicksSinceBoot();
    std::set<pid_t> ended;
    const long long killAt = NowMs() + graceMs;
    bool killed = false;
    for (;;) {
        // Reaps what has ended; a process of a test leaves a zombie with the agent as its parent.
        for (pid_t pid : AdoptedChildren(startedAfter, startedBefore)) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) continue;
            // TERM goes to each pid once. A child already reaped above, before any signal, is not
            // counted in the result.
            if (!ended.count(pid)) {
                ended.insert(pid);
                kill(pid, SIGTERM);
                if (getpgid(pid) == pid) kill(-pid, SIGTERM);
            }
            // Once the grace is over, a child first seen now gets TERM and KILL in the same pass;
            // with graceMs 0 that is the first pass.
            if (killed || NowMs() >= killAt) {
                kill(pid, SIGKILL);
                if (getpgid(pid) == pid) kill(-pid, SIGKILL);
                killed = true;
            }
        }
        // Scanned afresh, because the end of one process can hand its own children to this one;
        // they keep the loop going.
        bool left = false;
        for (pid_t pid : AdoptedChildren(startedAfter, startedBefore)) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) != pid) left = true;
        }
        if (!left) break;
        if (NowMs() >= killAt + 2000) break;  // a process stuck in the kernel: give up on it
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return static_cast<int>(ended.size());
}
