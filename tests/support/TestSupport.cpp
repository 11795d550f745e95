/*
 * Gives tests scratch folders, environment overrides, whole-file reads and writes, a bounded wait
 * on the wx event loop, stdout capture and a text snapshot of a folder. The classes undo their
 * effect in the destructor, so the order of scopes is the order of restoring. The wait pumps the
 * loop that is already active, or else runs a temporary one that a polling timer ends. The stdout
 * capture points descriptor 1 at a temporary file and reads it back with ReadFile.
 */
#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

TempDir::TempDir() {
    std::string tmpl = (wxFileName::GetTempDir().utf8_string()) + "/tandrel-test-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl is the real folder name only after this call.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create temporary folder " + tmpl);
    m_path = tmpl;
}

TempDir::~TempDir() {
    if (!m_path.empty()) wxFileName::Rmdir(wxString::FromUTF8(m_path), wxPATH_RMDIR_RECURSIVE);
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name.c_str())) {
        m_had = true;
        // Copied, because the setenv or unsetenv below may invalidate the pointer getenv returned.
        m_old = old;
    }
    if (value)
        setenv(name.c_str(), value, 1);
    else
        unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (m_had)
        setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write file " + path);
    out << content;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty, the same as a file without content.
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

// Runs one pass of the active (or a temporary) event loop.
void Pump() {
    if (wxTheApp) {
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
    }
}

// Polls the predicate from inside the running loop and ends it. It holds a reference to the loop,
// so it must be destroyed first.
class LoopStopper : public wxTimer {
public:
    LoopStopper(wxEventLoopBase& loop, std::function<bool()> pred, std::chrono::steady_clock::time_point end)
        : m_loop(loop), m_pred(std::move(pred)), m_end(end) {}
    void Notify() override {
        if (m_pred() || std::chrono::steady_clock::now() >= m_end) m_loop.Exit();
    }

private:
    wxEventLoopBase& m_loop;
    std::function<bool()> m_pred;
    std::chrono::steady_clock::time_point m_end;
};

}  // namespace

bool RunLoopUntil(const std::function<bool()>& pred, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (pred()) return true;
    wxEventLoopBase* active = wxEventLoopBase::GetActive();
    if (active) {
        // The test binaries keep one loop active for their whole run: pump it by hand.
        while (!pred() && std::chrono::steady_clock::now() < end) {
            // Waits at most 5 ms for an event, so the predicate and the deadline are checked again
            // even when nothing arrives.
            active->DispatchTimeout(5);
            Pump();
        }
        // Asked once more, so a condition met in the last pass counts even if the deadline has
        // gone by.
        return pred();
    }
    wxEventLoop loop;
    wxEventLoopActivator activate(&loop);
    LoopStopper stopper(loop, pred, end);
    stopper.Start(2);
    loop.Run();
    stopper.Stop();
    // Deliver what was queued right before the loop ended.
    Pump();
    return pred();
}

void RunLoopFor(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The extra second lets the predicate end the wait, not the timeout: 200 ms runs with a limit
    // of 1200.
    RunLoopUntil([end] { return std::chrono::steady_clock::now() >= end; }, ms + 1000);
}

CaptureStdout::CaptureStdout() {
    // Text buffered before the capture must reach the real stdout, not the file.
    std::cout.flush();
    std::fflush(stdout);
    char tmpl[] = "/tmp/tandrel-stdout-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("cannot capture stdout");
    m_file = tmpl;
    m_saved = dup(1);
    dup2(fd, 1);
    close(fd);
}

std::string CaptureStdout::Text() {
    // Only the first call restores descriptor 1; later ones, the destructor's included, return or
    // drop the kept text.
    if (!m_done) {
        std::cout.flush();
        std::fflush(stdout);
        dup2(m_saved, 1);
        close(m_saved);
        m_text = ReadFile(m_file);
        unlink(m_file.c_str());
        m_done = true;
    }
    return m_text;
}

std::string CaptureStdout::Peek() const { return m_done ? m_text : ReadFile(m_file); }

CaptureStdout::~CaptureStdout() { Text(); }

}  // namespace testsupport

namespace testsupport {

std::string UserConfigFolderState() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return "no HOME";
    const std::string folder = std::string(home) + "/.tandrel";
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) return "absent";
    std::ostringstream state;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat info {};
        // lstat describes a symbolic link itself, not its target. An entry that vanished meanwhile
        // is skipped.
        if (lstat(it->path().c_str(), &info) != 0) continue;
        state << it->path().string() << ' ' << info.st_size << ' ' << info.st_mtim.tv_sec << '.'
              << info.st_mtim.tv_nsec << '\n';
    }
    return state.str();
}

}  // namespace testsupport
