#include "core/run/process/ChildProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/arrstr.h>
#include <wx/cmdline.h>
#include <wx/log.h>
#include <wx/stream.h>
#include <wx/utils.h>

#include "core/run/process/AdoptedProcesses.h"
#include "core/run/process/ProcessGroup.h"
#include "core/run/process/SpoolFile.h"
#include "core/run/clock/SteadyClock.h"

#include <chrono>

namespace {

constexpr int kDrainIntervalMs = 10;
// Bytes read per stream and timer tick at most, so a chatty child cannot starve the loop.
constexpr size_t kDrainLimitPerTick = 2 * 1024 * 1024;
// New output lines reach the page at most this often (or sooner once this much has gathered):
// fresh enough to watch, and a chatty child does not redraw the page a hundred times a second.
constexpr long long kShowIntervalMs = 100;
constexpr size_t kShowAtOnceBytes = 1024 * 1024;
// How often (in drain ticks: half a second) a running child is checked for an unnoticed end.
constexpr int kEndCheckTicks = 50;

wxExecuteEnv ToWxEnv(const ExecutionEnv& env) {
    wxExecuteEnv wxEnv;
    wxEnv.cwd = wxString::FromUTF8(env.cwd);
    for (const auto& [name, value] : env.vars) wxEnv.env[wxString::FromUTF8(name)] = wxString::FromUTF8(value);
    return wxEnv;
}

}  // namespace

std::string ResolveProgram(const std::string& command, const std::string& pathValue) {
    wxArrayString words = wxCmdLineParser::ConvertStringToArgs(wxString::FromUTF8(command), wxCMD_LINE_SPLIT_UNIX);
    if (words.empty()) return {};
    std::string program = words[0].utf8_string();
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0 ? program : std::string();
    size_t start = 0;
    while (start <= pathValue.size()) {
        size_t end = pathValue.find(':', start);
        if (end == std::string::npos) end = pathValue.size();
        std::string dir = pathValue.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

std::string ResolveProgram(const std::string& command, const ExecutionEnv& env) {
    auto it = env.vars.find("PATH");
    return ResolveProgram(command, it == env.vars.end() ? std::string() : it->second);
}

void NormalizeOutputLines(std::string& text, bool keepUnterminated) {
    size_t out = 0;
    for (size_t in = 0; in < text.size(); ++in) {
        char c = text[in];
        if (c == '\r') {
            if (in + 1 < text.size() && text[in + 1] == '\n') ++in;
            c = '\n';
        }
        text[out++] = c;
    }
    text.resize(out);
    if (!text.empty() && text.back() != '\n') {
        if (keepUnterminated) {
            text += '\n';
        } else {
            size_t lastEnd = text.rfind('\n');
            text.resize(lastEnd == std::string::npos ? 0 : lastEnd + 1);
        }
    }
}

std::string JoinLines(const std::vector<std::string>& lines) {
    size_t size = 0;
    for (const auto& l : lines) size += l.size() + 1;
    std::string text;
    text.reserve(size);
    for (const auto& l : lines) {
        text += l;
        text += '\n';
    }
    return text;
}

ChildProcess::ChildProcess(ChildProcessClient* client)
    : wxProcess(wxPROCESS_REDIRECT), m_client(client), m_timer([this] { OnDrainTimer(); }) {
    // A test may print hundreds of megabytes: past the first, they wait on disk, not in memory.
    m_output.SpoolFullBlocks(SpoolFile::DefaultFolder());
    m_errors.SpoolFullBlocks(SpoolFile::DefaultFolder());
}

void ChildProcess::KeepOnlyLastOutput(size_t bytes) {
    m_output.KeepOnlyLast(bytes);
    m_errors.KeepOnlyLast(bytes);
}

ChildProcess::~ChildProcess() {
    m_timer.Stop();
    if (m_ender) m_ender->Forget();
}

void ChildProcess::EndGroup() {
    if (m_pid <= 0 || m_handled || m_ending) return;
    m_ending = true;
    m_ender = ProcessGroupEnder::Start(m_pid, m_graceMs, [this](bool) {
        m_ender = nullptr;
        m_groupGone = true;
        HandleEndWhenDone();
    });
}

void ChildProcess::EndGroupNow() {
    if (m_pid <= 0) return;
    if (m_ender) {
        m_ender->Forget();
        m_ender = nullptr;
    }
    m_ending = true;
    EndProcessGroupNow(m_pid, m_graceMs);
    m_groupGone = true;
}

long ChildProcess::Launch(const std::string& command, const ExecutionEnv& env) {
    // wx reports a missing program only through the child's stderr; find it first so the caller
    // can tell the user that nothing was started.
    if (ResolveProgram(command, env).empty()) return 0;
    wxExecuteEnv wxEnv = ToWxEnv(env);
    long pid = wxExecute(wxString::FromUTF8(command),
                         wxEXEC_ASYNC | wxEXEC_HIDE_CONSOLE | wxEXEC_MAKE_GROUP_LEADER, this, &wxEnv);
    if (pid <= 0) return 0;
    // The child makes itself a group leader after the fork; doing it here as well closes the
    // moment in which a signal to the group would find no group (the child may not have run yet).
    // Fails harmlessly once the child has done it and run its program.
    setpgid(static_cast<pid_t>(pid), static_cast<pid_t>(pid));
    if (!m_ended) NoteSpawnedChild(static_cast<pid_t>(pid));
    m_pid = pid;
    // The end may already have been handled inside wxExecute.
    if (!m_ended) m_timer.Start(kDrainIntervalMs);
    return pid;
}

void ChildProcess::DrainStream(wxInputStream* stream, LineEndNormalizer& normalizer, OutputBuffer& into,
                               size_t limit) {
    if (!stream) return;
    char buffer[65536];
    size_t taken = 0;
    while (taken < limit && stream->CanRead()) {
        stream->Read(buffer, sizeof buffer);
        size_t n = stream->LastRead();
        if (n == 0) break;
        normalizer.Feed(std::string_view(buffer, n), into);
        taken += n;
    }
}

void ChildProcess::Drain() {
    DrainStream(GetInputStream(), m_outputLineEnds, m_output, kDrainLimitPerTick);
    DrainStream(GetErrorStream(), m_errorLineEnds, m_errors, kDrainLimitPerTick);
}

void ChildProcess::ShowNewLines(bool force) {
    if (!m_client) return;
    const size_t end = m_output.CompleteLinesEnd();
    if (end <= m_shownUpTo) return;
    const long long now = SteadyNowMs();
    if (!force && now - m_lastShownMs < kShowIntervalMs && end - m_shownUpTo < kShowAtOnceBytes) return;
    m_client->OnChildOutput(*this, m_output.Range(m_shownUpTo, end));
    m_shownUpTo = end;
    m_lastShownMs = now;
}

void ChildProcess::OnDrainTimer() {
    Drain();
    ShowNewLines(false);
    NoticeAnUnnoticedEnd();
}

// wx learns of a child's end only from SIGCHLD. Were that notice ever lost, the end handler
// would never run, not even after the time limit ended the group, and the build would stall for
// good. So the timer looks now and then whether the child has ended, without reaping it (its
// status stays wx's), and when wx has still not been told at the next look, SIGCHLD is raised
// again: wx's own handler then finds the child.
bool ChildProcess::HasExited() const {
    if (m_ended) return true;
    if (m_pid <= 0) return false;
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == static_cast<pid_t>(m_pid);
}

void ChildProcess::NoticeAnUnnoticedEnd() {
    if (m_pid <= 0 || m_ended || --m_ticksUntilEndCheck > 0) return;
    m_ticksUntilEndCheck = kEndCheckTicks;
    siginfo_t info{};
    const bool ended = waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                       info.si_pid == static_cast<pid_t>(m_pid);
    if (!ended) {
        m_endSeenUnnoticed = 0;
        return;
    }
    if (++m_endSeenUnnoticed < 2) return;
    if (m_endSeenUnnoticed == 2)
        wxLogMessage("[WARN] The end of process %ld went unnoticed; looking again", m_pid);
    raise(SIGCHLD);
}

void ChildProcess::OnTerminate(int, int status) {
    m_exitStatus = status;
    if (m_pid > 0) ForgetSpawnedChild(static_cast<pid_t>(m_pid));
    m_timer.Stop();
    // What the pipes hold now, and no more: reading to end-of-file would wait for grandchildren.
    DrainStream(GetInputStream(), m_outputLineEnds, m_output, static_cast<size_t>(-1));
    DrainStream(GetErrorStream(), m_errorLineEnds, m_errors, static_cast<size_t>(-1));
    m_ended = true;
    HandleEndWhenDone();
}

void ChildProcess::HandleEndWhenDone() {
    // A group being ended is complete only when none of it runs: the result a test leaves must
    // not be read while a grandchild still writes it.
    if (!m_ended || m_handled || (m_ending && !m_groupGone)) return;
    m_handled = true;
    if (m_client) {
        m_inEndHandler = true;
        if (m_shownUpTo > 0) m_client->OnChildOutputEnd(*this);
        m_client->OnChildEnded(*this, m_output, m_errors);
        m_inEndHandler = false;
    }
    // What a test left behind (a browser, "cmd &") goes with it.
    if (!m_background && !m_ending && ProcessGroupAlive(m_pid)) ProcessGroupEnder::Start(m_pid, m_graceMs);
    // The view keeps what it showed; this object may live on until its slot is reused.
    m_output.Clear();
    m_errors.Clear();
    if (m_released || !m_client) delete this;
}

void ChildProcess::ReleaseFromSlot() {
    m_released = true;
    if (m_handled && !m_inEndHandler) delete this;
}

void ChildProcess::Abandon() {
    m_client = nullptr;
    m_timer.Stop();
    m_released = true;
    if (m_handled && !m_inEndHandler)
        delete this;
    else
        HandleEndWhenDone();  // deletes it when the child has ended and its group is gone
    // Otherwise OnTerminate deletes it, if the child ends while the event loop still runs.
}
