/*
 * Prints console output as raw text, aligned text lines or JSON records. Outside raw format, free
 * text is cut into lines, each line gets its level from its leading tag or wording, and the
 * formatter turns it into a record; PrintEvent skips the first two steps because its caller names
 * the level. Everything ends in Write, whose mutex keeps the text of one call together. The format
 * and verbosity are read without a lock, so they should be set before other threads print.
 */
#include "core/log/Console.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/log/Redaction.h"
#include "core/text/Trim.h"

namespace {

std::mutex g_consoleMutex;
ConsoleFormat g_format = ConsoleFormat::Raw;
bool g_verbose = true;

void Write(std::FILE* stream, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_consoleMutex);
    std::fwrite(text.data(), 1, text.size(), stream);
    // Flushed per call, so that text sent to a pipe or file shows up at once and is not lost in
    // the buffer if the process dies.
    std::fflush(stream);
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    // The loop variable is unsigned on purpose: as signed chars, UTF-8 bytes from 0x80 up would be
    // negative, pass the c < 0x20 test and be escaped. They are copied through unchanged instead.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string LocalStamp(std::chrono::system_clock::time_point when, bool rfc3339) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    std::strftime(text, sizeof text, rfc3339 ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &local);
    if (!rfc3339) return text;
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local);  // +hhmm
    char out[96];
    // strftime gives the zone without a colon, so it is cut in two: "+0530" becomes "+05" and
    // "30", printed as "+05:30". The remainder is negative for times before 1970, and adding 1000
    // brings it back into range.
    std::snprintf(out, sizeof out, "%s.%03lld%.3s:%.2s", text, ms < 0 ? ms + 1000 : ms, zone, zone + 3);
    return out;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// An event is one line of the journal however many lines its words hold (a command's output).
std::string OneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Drops the first half of a CRLF pair so that it gives one \n mark, not two; a lone
        // carriage return still gets its own.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n' || text[i] == '\r')
            out += "\\n";
        else
            out += text[i];
    }
    return out;
}

// `forced`: every line at that level, whatever its tag.
void PrintLines(std::FILE* stream, const std::string& raw, const char* defaultLevel, const char* forced = nullptr) {
    std::string out;
    size_t start = 0;
    // Taken once, so all lines of one call carry the same time.
    const auto now = std::chrono::system_clock::now();
    while (start < raw.size()) {
        size_t end = raw.find('\n', start);
        // A last line without a line end is still printed.
        if (end == std::string::npos) end = raw.size();
        const std::string line = raw.substr(start, end - start);
        start = end + 1;
        if (Trim(line, " \t\r").empty()) continue;
        auto [level, message] = ClassifyConsoleLine(line);
        // Lines classed INFO take the stream's default, so a plain "disk full" from PrintErr
        // becomes ERROR. The classifier does not say whether INFO came from a tag, so "[INFO]"
        // lines are raised too; WARN and DEBUG stay.
        if (level == "INFO" && std::string(defaultLevel) != "INFO") level = defaultLevel;
        if (forced) level = forced;
        out += FormatConsoleEvent(g_format, g_verbose, level, "output", message, {}, now);
    }
    // Written in one go, so another thread's output cannot fall between these lines. Nothing is
    // written when all of them were blank or suppressed.
    if (!out.empty()) Write(stream, out);
}

}  // namespace

void SetConsoleFormat(ConsoleFormat format, bool verbose) {
    g_format = format;
    g_verbose = verbose;
}

ConsoleFormat CurrentConsoleFormat() { return g_format; }

// The first match wins: tags, then start-up details, then known traces. Tags are removed from the
// message; untagged lines are returned whole apart from the trimming.
std::pair<std::string, std::string> ClassifyConsoleLine(const std::string& raw) {
    const std::string line = Trim(raw, " \t\r");
    struct Tag {
        const char* prefix;
        const char* level;
    };
    // The trace of the worker threads and of file handling: useful when asked for.
    static const Tag tags[] = {
        {"[DEBUG]", "DEBUG"}, {"[DEBUG}", "DEBUG"}, {"[BUILD]", "DEBUG"}, {"[ IDLE]", "DEBUG"},
        {"|INFO|", "DEBUG"},  // the same words reach the log page, which prints them
        {"[ WARN]:", "WARN"}, {"[WARN]", "WARN"},   {"[Warning]", "WARN"}, {"[ERROR]:", "ERROR"},
        {"[ERROR]", "ERROR"}, {"ERROR:", "ERROR"},  {"[ INFO]:", "INFO"},  {"[INFO]", "INFO"},
    };
    // Where the agent found its files at start-up: wanted when something is wrong, noise in a
    // service's journal otherwise.
    static const char* const startupDetails[] = {"Checking locale dir:", "Process Id =>", "Log file:"};
    // Table order matters: "[ERROR]:" stands before "[ERROR]", otherwise "[ERROR]: disk full"
    // would keep its colon in the message.
    for (const Tag& tag : tags)
        if (StartsWith(line, tag.prefix)) {
            std::string message = Trim(line.substr(std::string(tag.prefix).size()), " \t\r");
            // A start-up detail overrides its tag, so "[INFO] Log file: x" comes out as DEBUG.
            for (const char* detail : startupDetails)
                if (StartsWith(message, detail)) return {"DEBUG", message};
            return {tag.level, message};
        }
    for (const char* detail : startupDetails)
        if (StartsWith(line, detail)) return {"DEBUG", line};
    if (StartsWith(line, "curl failed")) return {"WARN", line};
    // Traces whose event has a line of its own (the pre-build command's outcome on the Log page,
    // the test's launch failure in its result): a launcher's raw return code tells a reader nothing.
    for (const char* trace : {"Delete file:", "Downlaod progress:", "{BuildThread}", "!! Process launch error",
                              "Process launch error0", "Execute CS Test:", "Ignore "})
        if (StartsWith(line, trace)) return {"DEBUG", line};
    // Both parts are required, since many ordinary sentences start with "in ".
    if (StartsWith(line, "in ") && line.find(" running command => ") != std::string::npos) return {"DEBUG", line};
    return {"INFO", line};
}

std::string FormatConsoleEvent(ConsoleFormat format, bool verbose, const std::string& level, const std::string& event,
                               const std::string& message, const ConsoleFields& fields,
                               std::chrono::system_clock::time_point when) {
    // Raw comes before the verbosity check: it prints DEBUG messages as well, and ignores level,
    // event and fields.
    if (format == ConsoleFormat::Raw) return Redact(message) + "\n";
    // The empty string tells callers there is nothing to write.
    if (level == "DEBUG" && !verbose) return {};
    if (format == ConsoleFormat::Text) {
        std::string padded = level;
        // Only pads: the size check stops resize from cutting a longer level.
        if (padded.size() < 5) padded.resize(5, ' ');
        return LocalStamp(when, false) + " " + padded + " " + OneLine(Redact(message)) + "\n";
    }
    // Redact runs before the JSON escaping, so it sees the message as written and not with its
    // quotes and backslashes doubled up.
    std::string out = "{\"time\":" + JsonString(LocalStamp(when, true)) + ",\"level\":" + JsonString(level) +
                      ",\"event\":" + JsonString(event) + ",\"message\":" + JsonString(Redact(message));
    // Unset fields are left out of the record: ids of zero or less, empty strings and negative
    // durations. A duration of 0 is a real value and is printed.
    if (fields.buildId > 0) out += ",\"build_id\":" + std::to_string(fields.buildId);
    if (fields.specId > 0) out += ",\"spec_id\":" + std::to_string(fields.specId);
    if (!fields.specFile.empty()) out += ",\"spec_file\":" + JsonString(Redact(fields.specFile));
    if (!fields.outcome.empty()) out += ",\"outcome\":" + JsonString(fields.outcome);
    if (fields.durationMs >= 0) out += ",\"duration_ms\":" + std::to_string(fields.durationMs);
    return out + "}\n";
}

void PrintEvent(const std::string& level, const std::string& event, const std::string& message,
                const ConsoleFields& fields) {
    const std::string line =
        FormatConsoleEvent(g_format, g_verbose, level, event, message, fields, std::chrono::system_clock::now());
    if (!line.empty()) Write(stdout, line);
}

void PrintOut(const std::string& raw) {
    if (g_format == ConsoleFormat::Raw) {
        Write(stdout, Redact(raw));
        return;
    }
    PrintLines(stdout, raw, "INFO");
}

// Raw format prints the trace even when not verbose. In the other formats each line is forced to
// DEBUG, whatever its tag, and the check on g_verbose saves splitting text that the formatter
// would drop.
void PrintTrace(const std::string& raw) {
    if (g_format == ConsoleFormat::Raw) {
        Write(stdout, Redact(raw));
        return;
    }
    if (g_verbose) PrintLines(stdout, raw, "INFO", "DEBUG");
}

void PrintErr(const std::string& raw) {
    if (g_format == ConsoleFormat::Raw) {
        Write(stderr, Redact(raw));
        return;
    }
    PrintLines(stderr, raw, "ERROR");
}
