#include "core/run/VirtualDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/run/process/AdoptedProcesses.h"
#include "core/run/process/ChildProcess.h"
#include "core/run/clock/SteadyClock.h"

extern char** environ;

namespace {

// A common desktop screen, so that pages lay out in tests as they do for users.
const char* const kScreen = "1920x1080x24";
// Where the server finds the pipe it writes its display number to.
constexpr int kDisplayFd = 3;
// After KILL a process goes within milliseconds unless it is stuck in the kernel.
constexpr int kAfterKillMs = 2000;
constexpr int kPollMs = 20;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Moves one of the agent's descriptors to 10 or above. The spawn gives the server fixed numbers
// 0 to 3, and a service may run with 0 to 2 closed, so a fresh pipe could land on one of them.
int AboveLowNumbers(int fd) {
    if (fd < 0 || fd >= 10) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return moved;
}

// The server's error output goes to an unnamed file: read when its start fails and never
// otherwise, so a server that runs for weeks cannot block on a pipe nobody drains.
int OpenErrorFile() {
    int fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return AboveLowNumbers(fd);
}

// The last non-empty line the server wrote there, for the one line that says why it failed.
std::string LastLineOf(int fd) {
    const off_t size = lseek(fd, 0, SEEK_END);
    if (size <= 0) return {};
    const off_t from = size > 4096 ? size - 4096 : 0;
    std::string text(static_cast<size_t>(size - from), '\0');
    const ssize_t n = pread(fd, text.data(), text.size(), from);
    if (n <= 0) return {};
    text.resize(static_cast<size_t>(n));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    const size_t start = text.find_last_of('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

std::string HowItEnded(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("was ended by signal ") + strsignal(WTERMSIG(status));
    return "ended";
}

// The display number the server wrote ("N\n"), or empty.
std::string DisplayNumber(const std::string& text) {
    const size_t end = text.find('\n');
    if (end == std::string::npos || end == 0) return {};
    const std::string digits = text.substr(0, end);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
    return digits;
}

}  // namespace

VirtualDisplay::VirtualDisplay(LogSink log) : VirtualDisplay(std::move(log), Options{}) {}

VirtualDisplay::VirtualDisplay(LogSink log, Options options)
    : m_log(std::move(log)), m_options(std::move(options)) {}

VirtualDisplay::~VirtualDisplay() { Stop(); }

void VirtualDisplay::Log(const std::string& level, const std::string& text) const {
    if (m_log) m_log(level, text);
}

bool VirtualDisplay::Start(std::string* error) {
    if (m_pid > 0) return true;
    std::string why;
    if (!Launch(why)) {
        Log("ERROR", "virtual display: " + why + "; tests run without a display of the agent's");
        if (error) *error = why;
        return false;
    }
    m_wanted = true;
    Log("INFO", "virtual display " + m_display + " (Xvfb, pid " + std::to_string(m_pid) + ") for the tests");
    return true;
}

std::string VirtualDisplay::Display() {
    if (!m_wanted) return {};
    if (m_pid > 0) {
        if (!Exited()) return m_display;
        const std::string was = m_display;
        const std::string how = Reap();
        Log("WARN", "virtual display " + was + ": Xvfb " + how + "; starting it again");
    }
    if (SteadyNowMs() < m_nextAttemptMs) return {};
    std::string why;
    if (!Launch(why)) {
        m_nextAttemptMs = SteadyNowMs() + m_options.retryPauseMs;
        Log("ERROR", "virtual display: " + why + "; this test runs without it, the next one after " +
                         std::to_string(m_options.retryPauseMs / 1000) + " s tries again");
        return {};
    }
    Log("INFO", "virtual display " + m_display + " (Xvfb, pid " + std::to_string(m_pid) + ") for the tests");
    return m_display;
}

void VirtualDisplay::Stop() {
    m_wanted = false;
    if (m_pid <= 0) return;
    const std::string was = m_display;
    const std::string how = EndAndReap(m_options.stopGraceMs);
    Log("INFO", "virtual display " + was + " ended: Xvfb " + how);
}

bool VirtualDisplay::Launch(std::string& error) {
    m_display.clear();
    // The agent's own PATH: under a service manager it may be short, and Debian puts Xvfb in /usr/bin.
    const char* path = std::getenv("PATH");
    const std::string program =
        ResolveProgram(m_options.program, std::string(path ? path : "") + ":/usr/bin:/bin");
    if (program.empty()) {
        error = m_options.program + " was not found (install the package xvfb)";
        return false;
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    const int readEnd = AboveLowNumbers(fds[0]);
    const int writeEnd = AboveLowNumbers(fds[1]);
    const int errorFile = OpenErrorFile();

    const std::string fdText = std::to_string(kDisplayFd);
    std::vector<std::string> words = {program, "-displayfd", fdText, "-nolisten",
                                      "tcp",   "-screen",    "0",    kScreen};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    bool ok = readEnd >= 0 && writeEnd >= 0 && errorFile >= 0 &&
              posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, errorFile, 2) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, writeEnd, kDisplayFd) == 0 &&
              // Nothing else of the agent's (sockets, the outbox, log files) reaches the server.
              posix_spawn_file_actions_addclosefrom_np(&actions, kDisplayFd + 1) == 0 &&
              // It outlives builds: it must not hold the folder a pre-build command changed to.
              posix_spawn_file_actions_addchdir_np(&actions, "/") == 0;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    // Its own group: Ctrl+C in the agent's terminal reaches the agent, which then ends the server
    // after its last test, and ending the group also ends what the server started.
    ok = ok &&
         posix_spawnattr_setflags(
             &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
         posix_spawnattr_setpgroup(&attr, 0) == 0 && posix_spawnattr_setsigmask(&attr, &none) == 0 &&
         posix_spawnattr_setsigdefault(&attr, &defaults) == 0;
    pid_t pid = 0;
    int spawnError = 0;
    if (ok) spawnError = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (writeEnd >= 0) close(writeEnd);
    if (!ok || spawnError != 0 || pid <= 0) {
        if (readEnd >= 0) close(readEnd);
        if (errorFile >= 0) close(errorFile);
        error = "cannot start " + program + (spawnError ? std::string(": ") + std::strerror(spawnError) : "");
        return false;
    }
    NoteSpawnedChild(pid);
    m_pid = pid;

    // The server writes "N\n" once it accepts connections; it closes the pipe unwritten when it fails.
    std::string text;
    bool closed = false;
    const long long deadline = SteadyNowMs() + m_options.startLimitMs;
    while (text.find('\n') == std::string::npos && !closed) {
        const long long left = deadline - SteadyNowMs();
        if (left <= 0) break;
        pollfd waitFor{readEnd, POLLIN, 0};
        const int ready = poll(&waitFor, 1, static_cast<int>(std::min(left, 1000LL)));
        if (ready <= 0) continue;
        char buffer[64];
        const ssize_t n = read(readEnd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            closed = true;
    }
    close(readEnd);
    const std::string number = DisplayNumber(text);
    if (!number.empty()) {
        close(errorFile);
        m_display = ":" + number;
        return true;
    }
    const bool wroteALine = text.find('\n') != std::string::npos;
    std::string how;
    if (closed && !wroteALine) {
        // A server that closes the pipe unwritten is on its way out: its own status says most.
        const long long until = SteadyNowMs() + m_options.stopGraceMs;
        while (!Exited() && SteadyNowMs() < until) SleepMs(kPollMs);
        how = EndAndReap(m_options.stopGraceMs);
    } else {
        EndAndReap(wroteALine ? m_options.stopGraceMs : 0);
    }
    const std::string said = LastLineOf(errorFile);
    close(errorFile);
    if (wroteALine)
        error =
            program + " wrote \"" + text.substr(0, text.find('\n')) + "\" where its display number belonged";
    else if (closed)
        error = program + " " + how + " before it named a display";
    else
        error = program + " named no display within " + std::to_string(m_options.startLimitMs / 1000) + " s";
    if (!said.empty()) error += ": " + said;
    return false;
}

bool VirtualDisplay::Exited() const {
    if (m_pid <= 0) return true;
    // Looks without reaping: the pid stays this server's until Reap, so a signal can never reach
    // a process that got its number afterwards.
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == m_pid;
}

std::string VirtualDisplay::EndAndReap(int graceMs) {
    if (m_pid <= 0) return {};
    if (!Exited()) {
        kill(-m_pid, SIGTERM);
        const long long killAt = SteadyNowMs() + std::max(graceMs, 0);
        while (!Exited() && SteadyNowMs() < killAt) SleepMs(kPollMs);
        if (!Exited()) kill(-m_pid, SIGKILL);
    }
    return Reap();
}

std::string VirtualDisplay::Reap() {
    int status = 0;
    pid_t reaped = 0;
    const long long giveUp = SteadyNowMs() + kAfterKillMs;
    while ((reaped = waitpid(m_pid, &status, WNOHANG)) == 0 && SteadyNowMs() < giveUp) SleepMs(kPollMs / 2);
    std::string how;
    if (reaped == m_pid) {
        how = HowItEnded(status);
        ForgetSpawnedChild(m_pid);
    } else if (reaped < 0) {
        how = "was gone";
        ForgetSpawnedChild(m_pid);
    } else {
        // Stuck in the kernel even after KILL: it stays recorded as ours, so no sweep takes it.
        how = "did not end even after KILL";
    }
    m_pid = 0;
    m_display.clear();
    return how;
}
