// Server and test texts on their way into a log line: cut to a sane length and with every
// control character escaped, so a hostile answer can neither flood the logs nor start a line of
// its own ("\r\n[BUILD]: New build #666").
#pragma once

#include <cstddef>
#include <string>

constexpr size_t kLogTextLimit = 1024;

// The text with C0 controls, DEL and the Unicode line breaks U+0085, U+2028 and U+2029 written
// as escapes (\n, \r, \t, \xHH, \u{HHHH}). When the escaped text would pass `limit` bytes it is
// cut there, at a character boundary, and "… (N bytes)" follows, N the size of the original.
std::string CutForLog(const std::string& text, size_t limit = kLogTextLimit);

// The text unchanged when it fits in head + tail bytes; otherwise its first `head` and last
// `tail` bytes (both moved to UTF-8 character boundaries) around a line that says how many
// bytes were cut in between.
std::string KeepHeadAndTail(const std::string& text, size_t head, size_t tail);

// KeepHeadAndTail of a text too large to hold, given as its start (`first`, at least `head`
// bytes), the count of bytes after it that were not read, and its end (`last`, at least `tail`
// bytes): the same cut, with the bytes in between counted.
std::string KeepHeadAndTailOfParts(const std::string& first, size_t unreadBytes, const std::string& last, size_t head,
                                   size_t tail);
