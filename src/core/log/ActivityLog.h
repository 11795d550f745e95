// The activity log file, the crash log, and the tagged lines the build cycle sends to the log page.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

// <agent><log_max_mb> when the configuration does not say: 10 MiB.
inline constexpr int64_t kDefaultLogMaxBytes = 10 * 1024 * 1024;

// Makes a file target on `activityPath` the active wx log target ("%Y-%m-%d %H:%M:%S: " stamps,
// whole lines, credentials masked by Redact) and remembers `crashPath` for WriteCrashLog. Both
// files rotate past `maxBytes` (NAME.1 ... NAME.5). Falls back to standard error when the file
// cannot be opened. The paths come from the caller: the log knows nothing of the configuration.
void OpenActivityLog(const std::string& activityPath, const std::string& crashPath,
                     int64_t maxBytes = kDefaultLogMaxBytes);
// Where WriteCrashLog writes, for a program that runs the build cycle without opening the
// activity log; empty: standard error.
void SetCrashLogPath(const std::string& crashPath);
// The rotation size of both files, for when the configuration is read or applied after the log opened.
void SetLogMaxBytes(int64_t maxBytes);
// Restores a standard-error target and closes the file.
void CloseActivityLog();
// The activity log alone, on an explicit file (tests).
void OpenActivityLogAt(const std::string& path);

// Appends "{%Y-%m-%d %H:%M:%S}\n<message>\n\n" to the crash log given to OpenActivityLog (to
// standard error before that), credentials masked.
void WriteCrashLog(const std::string& message);
void WriteCrashLogAt(const std::string& path, const std::string& message);

// "[ WARN]: text" -> ("WARN", "text").
std::pair<std::string, std::string> SplitTaggedLogLine(const std::string& line);
// "[" + level right-aligned in five + "]: " + text.
std::string MakeTaggedLogLine(const std::string& level, const std::string& text);

// Log page presentation of a level word.
struct LogLevelStyle {
    const char* tag;
    unsigned char tagColour[3];
    unsigned char textColour[3];
    bool bold;
};
LogLevelStyle StyleForLevel(const std::string& level, bool darkAppearance);
