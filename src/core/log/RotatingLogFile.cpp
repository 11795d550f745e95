#include "core/log/RotatingLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

RotatingLogFile::WriteFunction& TestWrite() {
    static RotatingLogFile::WriteFunction write;
    return write;
}

ssize_t WriteSome(int fd, const void* data, size_t size) {
    return TestWrite() ? TestWrite()(fd, data, size) : ::write(fd, data, size);
}

std::string Stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

void RotatingLogFile::SetWriteFunctionForTesting(WriteFunction write) { TestWrite() = std::move(write); }

RotatingLogFile::RotatingLogFile(std::string path, int64_t maxBytes) : m_path(std::move(path)), m_maxBytes(maxBytes) {}

RotatingLogFile::~RotatingLogFile() {
    if (m_fd >= 0) close(m_fd);
}

bool RotatingLogFile::Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return OpenLocked();
}

void RotatingLogFile::SetMaxBytes(int64_t maxBytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maxBytes = maxBytes;
}

std::string RotatingLogFile::LastError() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastError;
}

bool RotatingLogFile::OpenLocked() {
    if (m_fd >= 0) return true;
    m_fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        m_lastError = "cannot open " + m_path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    m_size = fstat(m_fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    return true;
}

// NAME.4 -> NAME.5 (the old .5 goes), ..., NAME -> NAME.1; the next write starts a fresh NAME.
void RotatingLogFile::RotateLocked() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    for (int n = kKeptFiles - 1; n >= 1; --n) {
        const std::string from = m_path + "." + std::to_string(n);
        const std::string to = m_path + "." + std::to_string(n + 1);
        if (access(from.c_str(), F_OK) == 0) std::rename(from.c_str(), to.c_str());
    }
    std::rename(m_path.c_str(), (m_path + ".1").c_str());
    m_size = 0;
}

bool RotatingLogFile::AppendLocked(const std::string& text) {
    if (!OpenLocked()) return false;
    // Another process may have appended meanwhile (two agents on one log folder): measure again.
    struct stat st;
    if (fstat(m_fd, &st) == 0) m_size = static_cast<int64_t>(st.st_size);
    if (m_maxBytes > 0 && m_size > 0 && m_size + static_cast<int64_t>(text.size()) > m_maxBytes) {
        RotateLocked();
        if (!OpenLocked()) return false;
    }
    const int64_t start = m_size;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = WriteSome(m_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int code = n < 0 ? errno : ENOSPC;
            m_lastError = "cannot write to " + m_path + ": " + std::strerror(code);
            // Never half a line: what got out of this entry is taken back.
            if (done > 0 && ftruncate(m_fd, start) != 0) {
                // The file keeps a fragment; the next entry starts on a line of its own.
                m_size = start + static_cast<int64_t>(done);
                return false;
            }
            m_size = start;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    m_size = start + static_cast<int64_t>(text.size());
    return true;
}

void RotatingLogFile::ReportLocked(const std::string& why) {
    const std::string line = "tandrel-agent: " + why + "; log entries are lost until it can be written again\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

bool RotatingLogFile::Write(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failing && m_lost > 0) {
        const std::string note = Stamp() + ": [WARN] " + std::to_string(m_lost) +
                                 " log entries were lost while the log could not be written (" + m_lastError + ")\n";
        if (!AppendLocked(note)) {
            ++m_lost;
            return false;
        }
        m_failing = false;
        m_lost = 0;
    }
    if (AppendLocked(text)) {
        m_failing = false;
        return true;
    }
    if (!m_failing) ReportLocked(m_lastError);
    m_failing = true;
    ++m_lost;
    return false;
}
