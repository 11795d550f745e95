// A log file that is written in whole lines and rotated by size: NAME -> NAME.1 ... NAME.5, the
// oldest dropped, so a machine that runs for months keeps a bounded amount of log.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>

class RotatingLogFile {
  public:
    static constexpr int kKeptFiles = 5;

    // `maxBytes` <= 0: never rotated.
    RotatingLogFile(std::string path, int64_t maxBytes);
    ~RotatingLogFile();
    RotatingLogFile(const RotatingLogFile&) = delete;
    RotatingLogFile& operator=(const RotatingLogFile&) = delete;

    // Opens (creating) the file for appending; false with the reason in LastError() when it
    // cannot be. Write opens it too when needed.
    bool Open();
    void SetMaxBytes(int64_t maxBytes);
    const std::string& Path() const { return m_path; }

    // Appends `text` (one or more whole lines) so that the file never holds part of it: a write
    // that stops short (a full disk) is cut back to where it began. The file is rotated first
    // when `text` would take it past the limit. The first failure after a success is reported
    // once on standard error with the reason; when writing works again, a line says how many
    // entries were lost. False when `text` was not written.
    bool Write(const std::string& text);

    std::string LastError() const;

    // Tests act out a full disk through this; null restores the real write.
    using WriteFunction = std::function<ssize_t(int fd, const void* data, size_t size)>;
    static void SetWriteFunctionForTesting(WriteFunction write);

  private:
    bool OpenLocked();
    void RotateLocked();
    bool AppendLocked(const std::string& text);
    void ReportLocked(const std::string& why);

    mutable std::mutex m_mutex;
    std::string m_path;
    int64_t m_maxBytes;
    int m_fd = -1;
    int64_t m_size = 0;
    std::string m_lastError;
    bool m_failing = false;
    uint64_t m_lost = 0;
};
