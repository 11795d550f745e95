#include "core/log/ActivityLog.h"

#include <wx/datetime.h>
#include <wx/log.h>

#include <cstdio>
#include <ctime>

#include "core/config/AppPaths.h"
#include "core/log/Console.h"
#include "core/log/Redaction.h"

namespace {

FILE* g_logFile = nullptr;

// The file target with credentials masked on the way out, whoever wrote the message.
class RedactingLogStderr : public wxLogStderr {
  public:
    using wxLogStderr::wxLogStderr;

  protected:
    void DoLogText(const wxString& msg) override {
        wxLogStderr::DoLogText(wxString::FromUTF8(Redact(msg.utf8_string())));
    }
};

std::string TrimBlanks(const std::string& s, bool leading, bool trailing) {
    const char* ws = " \t\n\v\f\r";
    size_t b = leading ? s.find_first_not_of(ws) : 0;
    if (b == std::string::npos) return {};
    size_t e = trailing ? s.find_last_not_of(ws) : s.size() - 1;
    return s.substr(b, e - b + 1);
}

std::string LocalTime(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

}  // namespace

void OpenActivityLogAt(const std::string& path) {
    PrintOut("Log file: " + path + "\n");
    FILE* file = std::fopen(path.c_str(), "ae");
    // With the date: a service runs for weeks, and its log is read days later.
    wxLog::SetTimestamp("%Y-%m-%d %H:%M:%S");
    // wxLogStderr writes through wxMessageOutputStderr, which flushes after every line.
    wxLog* target = new RedactingLogStderr(file ? file : stderr, wxConvUTF8);
    delete wxLog::SetActiveTarget(target);
    if (g_logFile) std::fclose(g_logFile);
    g_logFile = file;
}

void OpenActivityLog() { OpenActivityLogAt(GetLogFilePath()); }

void CloseActivityLog() {
    delete wxLog::SetActiveTarget(new RedactingLogStderr);
    if (g_logFile) {
        std::fclose(g_logFile);
        g_logFile = nullptr;
    }
}

void WriteCrashLogAt(const std::string& path, const std::string& message) {
    FILE* file = std::fopen(path.c_str(), "ae");
    if (!file) return;
    std::string record = "{" + LocalTime("%Y-%m-%d %H:%M:%S") + "}\n" + Redact(message) + "\n\n";
    std::fwrite(record.data(), 1, record.size(), file);
    std::fclose(file);
}

void WriteCrashLog(const std::string& message) { WriteCrashLogAt(GetCrashLogPath(), message); }

std::pair<std::string, std::string> SplitTaggedLogLine(const std::string& line) {
    std::string level = line.size() >= 2 ? TrimBlanks(line.substr(1, 5), true, false) : std::string();
    std::string text = line.size() >= 9 ? TrimBlanks(line.substr(8), true, true) : std::string();
    return {level, text};
}

std::string MakeTaggedLogLine(const std::string& level, const std::string& text) {
    std::string padded = level.size() >= 5 ? level : std::string(5 - level.size(), ' ') + level;
    return "[" + padded + "]: " + text;
}

LogLevelStyle StyleForLevel(const std::string& level, bool dark) {
    const unsigned char fg = dark ? 255 : 0;
    if (level == "WARN") return {"[ WARN] ", {255, 153, 102}, {fg, fg, fg}, false};
    if (level == "ERROR") return {"[ERROR] ", {204, 51, 0}, {204, 51, 0}, false};
    if (level == "BUILD") return {"[ INFO] ", {0, 0, 0}, {0, 116, 217}, true};
    if (level == "PASS") return {"[ INFO] ", {fg, fg, fg}, {61, 153, 112}, false};
    if (level == "FAIL") return {"[ INFO] ", {0, 0, 0}, {133, 20, 75}, false};
    return {"[ INFO] ", {66, 66, 66}, {fg, fg, fg}, false};
}
