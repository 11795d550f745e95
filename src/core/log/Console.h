// The agent's diagnostic lines on standard output and standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Writes the text with credentials masked (see Redact; the caller adds the line end) and
// flushes, so lines from several threads and child processes interleave in order. In the
// headless program's console formats each line becomes one formatted line (see below).
void PrintOut(const std::string& text);
void PrintErr(const std::string& text);
// A trace line of the window's program (the cycle's own stdout lines): printed as PrintOut does
// in the raw format; in the headless program's formats a DEBUG line, shown only with --verbose,
// since the event it traces has a console line of its own.
void PrintTrace(const std::string& text);

// How console lines look. Raw: as written (the window's program, tools). Text: every line
// "YYYY-MM-DD HH:MM:SS LEVEL message" in local time. Json: one object per line.
enum class ConsoleFormat { Raw, Text, Json };
// Set once at start-up, before any thread runs. Without `verbose`, DEBUG lines are dropped.
void SetConsoleFormat(ConsoleFormat format, bool verbose);
ConsoleFormat CurrentConsoleFormat();

// What is known about an event besides its words; empty / negative: not known.
struct ConsoleFields {
    std::int64_t buildId = 0;
    std::int64_t specId = 0;
    std::string specFile;
    std::string outcome;
    std::int64_t durationMs = -1;
};

// One event on standard output: level DEBUG, INFO, WARN or ERROR; `event` a short word
// ("status", "result", "summary"...). In the raw format the message alone is printed.
void PrintEvent(const std::string& level, const std::string& event, const std::string& message,
                const ConsoleFields& fields = {});

// The line PrintEvent writes (line end included; empty when the level is filtered out),
// credentials masked in every value.
std::string FormatConsoleEvent(ConsoleFormat format, bool verbose, const std::string& level, const std::string& event,
                               const std::string& message, const ConsoleFields& fields,
                               std::chrono::system_clock::time_point when);

// A free-form line's level from its tag ("[DEBUG]", "[ WARN]", "ERROR:"...) and the line
// without that tag. Untagged lines are INFO; the cycle's trace lines are DEBUG.
std::pair<std::string, std::string> ClassifyConsoleLine(const std::string& line);
