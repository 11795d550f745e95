// The activity log file, the crash log, and the tagged lines the build cycle sends to the log page.
#pragma once

#include <string>
#include <utility>

// Makes a file target on GetLogFilePath() the active wx log target ("%Y-%m-%d %H:%M:%S: " stamps,
// flushed per line, credentials masked by Redact). Falls back to standard error when the file cannot be opened.
void OpenActivityLog();
// Restores a standard-error target and closes the file.
void CloseActivityLog();
// Same, for an explicit file (tests).
void OpenActivityLogAt(const std::string& path);

// Appends "{%Y-%m-%d %H:%M:%S}\n<message>\n\n" to GetCrashLogPath(), credentials masked.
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
