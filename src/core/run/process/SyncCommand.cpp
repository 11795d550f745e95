#include "core/run/process/SyncCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/cmdline.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <cerrno>
#include <optional>

#include "core/run/process/AdoptedProcesses.h"
#include "core/run/process/ChildProcess.h"
#include "core/run/process/ProcessGroup.h"
#include "core/run/clock/SteadyClock.h"
#include "core/run/process/StopSignals.h"

extern char** environ;

namespace {

std::function<void()>& WaitHook() {
    static std::function<void()> hook;
    return hook;
}

constexpr int kWaitStepMs = 20;
constexpr long long kGroupGoneBoundMs = 10 * 1000;

bool g_inProgress = false;

// Marks the wait, also when it is left early.
class InProgress {
public:
    InProgress() : m_outer(g_inProgress) { g_inProgress = true; }
    ~InProgress() { g_inProgress = m_outer; }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;

private:
    bool m_outer;
};

// Strings as the NULL-ended array of C strings that exec takes.
class CStringArray {
public:
    explicit CStringArray(std::vector<std::string> strings) : m_strings(std::move(strings)) {
        for (auto& s : m_strings) m_pointers.push_back(s.data());
        m_pointers.push_back(nullptr);
    }
    char* const* Get() { return m_pointers.data(); }

private:
    std::vector<std::string> m_strings;
    std::vector<char*> m_pointers;
};

// Text as the tools wrote it when it is UTF-8, else read as Latin-1, so no line comes out empty.
std::string AsUtf8(const std::string& bytes) {
    wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    if (text.empty() && !bytes.empty()) return wxString::From8BitData(bytes.data(), bytes.size()).utf8_string();
    return bytes;
}

// Lines end at "\n", "\r\n" or "\r"; a last line without an end counts when it is not empty.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(AsUtf8(text.substr(start, i - start)));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(AsUtf8(text.substr(start)));
    return lines;
}

// The child's end of the pipes and its start-up: everything prepared before the spawn, since a
// multithreaded parent may do nothing unsafe between fork and exec.
class Spawner {
public:
    Spawner() {
        posix_spawn_file_actions_init(&m_actions);
        posix_spawnattr_init(&m_attr);
    }
    ~Spawner() {
        posix_spawn_file_actions_destroy(&m_actions);
        posix_spawnattr_destroy(&m_attr);
    }
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;

    bool Prepare(const std::string& cwd, int outWrite, int errWrite) {
        bool ok = posix_spawn_file_actions_addopen(&m_actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                  posix_spawn_file_actions_adddup2(&m_actions, outWrite, 1) == 0 &&
                  posix_spawn_file_actions_adddup2(&m_actions, errWrite, 2) == 0 &&
                  // Nothing of the agent's (sockets, the outbox, log files) reaches the command.
                  posix_spawn_file_actions_addclosefrom_np(&m_actions, 3) == 0;
        if (ok && !cwd.empty()) ok = posix_spawn_file_actions_addchdir_np(&m_actions, cwd.c_str()) == 0;
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
        ok = ok && posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                         POSIX_SPAWN_SETSIGDEF) == 0 &&
             posix_spawnattr_setpgroup(&m_attr, 0) == 0 && posix_spawnattr_setsigmask(&m_attr, &none) == 0 &&
             posix_spawnattr_setsigdefault(&m_attr, &defaults) == 0;
        return ok;
    }

    pid_t Spawn(const std::string& program, char* const argv[], char* const envp[]) {
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), &m_actions, &m_attr, argv, envp) != 0) return -1;
        return pid;
    }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attr;
};

// One stream of the child: read whatever is there, never waiting for more.
struct Stream {
    int fd = -1;
    std::string text;

    void ReadAvailable() {
        char buffer[65536];
        while (fd >= 0) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<size_t>(n));
            } else if (n == 0) {
                Close();
            } else {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) Close();
                return;
            }
        }
    }
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

void SetSyncCommandWaitHook(std::function<void()> hook) { WaitHook() = std::move(hook); }

bool SyncCommandInProgress() { return g_inProgress; }

int RunCommandSync(const std::string& command, const ExecutionEnv& env, std::vector<std::string>& outputLines,
                   std::vector<std::string>& errorLines, SyncCommandLimit limit, SyncCommandEnding* ending) {
    outputLines.clear();
    errorLines.clear();
    if (ending) *ending = SyncCommandEnding::Finished;
    const int stopSignalsBefore = StopSignalsReceived();
    const std::string program = ResolveProgram(command, env);
    if (program.empty()) return -1;

    std::vector<std::string> words;
    for (const auto& w : wxCmdLineParser::ConvertStringToArgs(wxString::FromUTF8(command), wxCMD_LINE_SPLIT_UNIX))
        words.push_back(w.utf8_string());
    CStringArray argv(std::move(words));
    // An empty map inherits the agent's environment; otherwise the command gets exactly the map.
    std::vector<std::string> assignments;
    for (const auto& [name, value] : env.vars) assignments.push_back(name + "=" + value);
    CStringArray envp(std::move(assignments));

    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return -1;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return -1;
    }
    pid_t pid = -1;
    {
        Spawner spawner;
        if (spawner.Prepare(env.cwd, outPipe[1], errPipe[1]))
            pid = spawner.Spawn(program, argv.Get(), env.vars.empty() ? environ : envp.Get());
    }
    close(outPipe[1]);
    close(errPipe[1]);
    Stream out, err;
    out.fd = outPipe[0];
    err.fd = errPipe[0];
    if (pid <= 0) {
        out.Close();
        err.Close();
        return -1;
    }
    NoteSpawnedChild(pid);
    fcntl(out.fd, F_SETFL, O_NONBLOCK);
    fcntl(err.fd, F_SETFL, O_NONBLOCK);

    const bool onMainThread = wxIsMainThread();
    std::optional<InProgress> inProgress;
    if (onMainThread) inProgress.emplace();
    const long long started = SteadyNowMs();
    const long long termAt = limit.seconds > 0 ? started + limit.seconds * 1000LL : -1;
    long long killAt = -1;
    bool termSent = false, killSent = false;
    int status = 0;
    for (;;) {
        pollfd fds[2];
        nfds_t count = 0;
        for (Stream* s : {&out, &err})
            if (s->fd >= 0) fds[count++] = {s->fd, POLLIN, 0};
        if (count > 0) {
            poll(fds, count, kWaitStepMs);
        } else {
            usleep(kWaitStepMs * 1000);
        }
        out.ReadAvailable();
        err.ReadAvailable();

        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) {
            // What the command wrote before it ended is in the pipes now; a process it left in
            // the background may keep them open for good, so take what is there and stop.
            out.ReadAvailable();
            err.ReadAvailable();
            break;
        }
        const long long now = SteadyNowMs();
        const bool pastLimit = termAt >= 0 && now >= termAt;
        const bool stopping = StopSignalsReceived() != stopSignalsBefore || (limit.cancel && limit.cancel->load());
        if (!termSent && (pastLimit || stopping)) {
            termSent = true;
            if (ending) *ending = pastLimit ? SyncCommandEnding::TimeLimit : SyncCommandEnding::AgentStopping;
            if (limit.graceSeconds > 0) {
                kill(-pid, SIGTERM);
                killAt = now + limit.graceSeconds * 1000LL;
            } else {
                killAt = now;
            }
        }
        if (termSent && !killSent && now >= killAt) {
            killSent = true;
            kill(-pid, SIGKILL);
        }
        if (onMainThread && WaitHook()) WaitHook()();
    }
    ForgetSpawnedChild(pid);
    out.Close();
    err.Close();
    // Once ended by the agent, the whole group goes, not just the command: nothing it started
    // stays behind. A killed process is gone only once the kernel has torn it down, which on a
    // busy machine takes a while: the call returns when the group is empty (or after a bound,
    // for a process stuck in the kernel that no signal can end).
    if (termSent && ProcessGroupAlive(pid)) {
        kill(-pid, SIGKILL);
        const long long giveUp = SteadyNowMs() + kGroupGoneBoundMs;
        while (ProcessGroupAlive(pid) && SteadyNowMs() < giveUp) usleep(5 * 1000);
    }
    outputLines = SplitLines(out.text);
    errorLines = SplitLines(err.text);
    return ExitCodeOf(status);
}
