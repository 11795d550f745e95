// Small text files: the locale file, the pid file.
#pragma once

#include <string>
#include <vector>

// False for an empty path, a known binary extension, or a file of more than 1 MiB.
bool IsReadableTextFile(const std::string& path);
// Lines without their ends, decoded by byte-order mark, else UTF-8, else the 8-bit fallback.
std::vector<std::string> ReadTextFileLines(const std::string& path);
// The lines, each followed by "\n".
std::string ReadTextFile(const std::string& path);
// Creates or truncates (0666 before the umask) and writes the text as it is.
bool WriteTextFile(const std::string& path, const std::string& text);
