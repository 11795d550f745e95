/*
 * Sends wx log messages to a rotating file and crash messages to another, passing both through
 * Redact. Opening installs a log target that shares its file with a global pointer, so a size
 * limit set later reaches the file already open; closing swaps in a standard-error target and lets
 * go of the file. One mutex guards the shared paths, limit and pointer. The last functions build,
 * split and style the tagged lines.
 */
#include "core/log/ActivityLog.h"

#include <wx/datetime.h>
#include <wx/log.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "core/log/Console.h"
#include "core/log/Redaction.h"
#include "core/log/RotatingLogFile.h"
#include "core/text/Trim.h"

namespace {

std::mutex g_filesMutex;
std::shared_ptr<RotatingLogFile> g_activity;
std::string g_crashPath;
int64_t g_maxBytes = kDefaultLogMaxBytes;

// The activity log target: each entry one whole line, credentials masked on the way out,
// whoever wrote the message; the file rotates by size.
class RotatingLogTarget : public wxLog {
  public:
    explicit RotatingLogTarget(std::shared_ptr<RotatingLogFile> file) : m_file(std::move(file)) {}

  protected:
    // A failed write goes on to standard error only when the file's last error begins with "cannot
    // open"; after another write error the line is dropped.
    void DoLogText(const wxString& msg) override {
        std::string line = Redact(msg.utf8_string());
        line += '\n';
        if (m_file && m_file->Write(line)) return;
        // No file at all (it could not be opened): standard error, as before there was one.
        if (m_file && m_file->LastError().rfind("cannot open", 0) != 0) return;
        ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
        (void)ignored;
    }

  private:
    std::shared_ptr<RotatingLogFile> m_file;
};

// The standard-error target used when no file is open, credentials masked all the same.
class RedactingLogStderr : public wxLogStderr {
  public:
    using wxLogStderr::wxLogStderr;

  protected:
    void DoLogText(const wxString& msg) override {
        wxLogStderr::DoLogText(wxString::FromUTF8(Redact(msg.utf8_string())));
    }
};

// Uses localtime_r with its own buffers, so threads logging at once do not share a result. The
// format used here yields 19 characters, well within the 64 bytes.
std::string LocalTime(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

}  // namespace

void OpenActivityLog(const std::string& activityPath, const std::string& crashPath, int64_t maxBytes) {
    {
        std::lock_guard<std::mutex> lock(g_filesMutex);
        g_crashPath = crashPath;
        g_maxBytes = maxBytes;
    }
    // Called after the block above has released the mutex: this function locks it again, and
    // std::mutex is not recursive.
    OpenActivityLogAt(activityPath);
}

void OpenActivityLogAt(const std::string& path) {
    PrintOut("Log file: " + path + "\n");
    int64_t limit;
    {
        std::lock_guard<std::mutex> lock(g_filesMutex);
        limit = g_maxBytes;
    }
    auto file = std::make_shared<RotatingLogFile>(path, limit);
    if (!file->Open()) PrintErr("tandrel-agent: " + file->LastError() + "; logging to standard error\n");
    // With the date: a service runs for weeks, and its log is read days later.
    wxLog::SetTimestamp("%Y-%m-%d %H:%M:%S");
    // SetActiveTarget hands back the previous target, which now belongs to the caller, hence the
    // delete.
    delete wxLog::SetActiveTarget(new RotatingLogTarget(file));
    std::lock_guard<std::mutex> lock(g_filesMutex);
    g_activity = file;
}

void SetCrashLogPath(const std::string& crashPath) {
    std::lock_guard<std::mutex> lock(g_filesMutex);
    g_crashPath = crashPath;
}

void SetLogMaxBytes(int64_t maxBytes) {
    std::lock_guard<std::mutex> lock(g_filesMutex);
    g_maxBytes = maxBytes;
    // The open file takes the new limit here; the crash log needs no push, as it reads the limit
    // for each record.
    if (g_activity) g_activity->SetMaxBytes(maxBytes);
}

void CloseActivityLog() {
    // The old target goes first and gives up its share of the file, so the reset below can drop
    // the last one.
    delete wxLog::SetActiveTarget(new RedactingLogStderr);
    std::lock_guard<std::mutex> lock(g_filesMutex);
    g_activity.reset();
}

void WriteCrashLogAt(const std::string& path, const std::string& message) {
    int64_t limit;
    {
        std::lock_guard<std::mutex> lock(g_filesMutex);
        limit = g_maxBytes;
    }
    // Opened for each record, as a crash may come at any moment; rotated by the same limit.
    RotatingLogFile file(path, limit);
    file.Write("{" + LocalTime("%Y-%m-%d %H:%M:%S") + "}\n" + Redact(message) + "\n\n");
}

// Copies the path so that the mutex is free again before WriteCrashLogAt locks it.
void WriteCrashLog(const std::string& message) {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_filesMutex);
        path = g_crashPath;
    }
    if (path.empty()) {
        PrintErr("{" + LocalTime("%Y-%m-%d %H:%M:%S") + "}\n" + Redact(message) + "\n\n");
        return;
    }
    WriteCrashLogAt(path, message);
}

// Works by fixed columns, without checking the brackets: in "[ WARN]: disk full" characters 1 to 5
// are the level and the text starts at 8, its leading blank trimmed. Lines under nine characters
// give an empty text.
std::pair<std::string, std::string> SplitTaggedLogLine(const std::string& line) {
    std::string level = line.size() >= 2 ? TrimLeft(line.substr(1, 5)) : std::string();
    std::string text = line.size() >= 9 ? Trim(line.substr(8)) : std::string();
    return {level, text};
}

std::string MakeTaggedLogLine(const std::string& level, const std::string& text) {
    // The size check keeps the unsigned 5 - size from wrapping. Longer levels stay whole, so only
    // levels of up to five characters survive SplitTaggedLogLine.
    std::string padded = level.size() >= 5 ? level : std::string(5 - level.size(), ' ') + level;
    return "[" + padded + "]: " + text;
}

// The match is exact, so the level must come already trimmed. BUILD, PASS and FAIL carry the INFO
// tag and differ by colour or weight; unlisted levels get the last style.
LogLevelStyle StyleForLevel(const std::string& level, bool dark) {
    const unsigned char fg = dark ? 255 : 0;
    if (level == "WARN") return {"[ WARN] ", {255, 153, 102}, {fg, fg, fg}, false};
    if (level == "ERROR") return {"[ERROR] ", {204, 51, 0}, {204, 51, 0}, false};
    if (level == "BUILD") return {"[ INFO] ", {0, 0, 0}, {0, 116, 217}, true};
    if (level == "PASS") return {"[ INFO] ", {fg, fg, fg}, {61, 153, 112}, false};
    if (level == "FAIL") return {"[ INFO] ", {0, 0, 0}, {133, 20, 75}, false};
    return {"[ INFO] ", {66, 66, 66}, {fg, fg, fg}, false};
}
