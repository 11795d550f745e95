// Blanks taken off the ends of a text that a person, a file or a server wrote. Callers whose
// blanks are fewer (an HTTP header's are space and tab only) name them.
#pragma once

#include <string>

inline constexpr const char* kAsciiWhiteSpace = " \t\n\v\f\r";

inline std::string TrimLeft(const std::string& text, const char* blanks = kAsciiWhiteSpace) {
    const size_t first = text.find_first_not_of(blanks);
    return first == std::string::npos ? std::string() : text.substr(first);
}

inline std::string TrimRight(const std::string& text, const char* blanks = kAsciiWhiteSpace) {
    const size_t last = text.find_last_not_of(blanks);
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

inline std::string Trim(const std::string& text, const char* blanks = kAsciiWhiteSpace) {
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}
