/*
 * Reads a count of seconds digit by digit, so bad input gives nullopt and not an exception.
 */
#include "core/config/RunLimits.h"

#include <climits>

std::optional<int> ParseSeconds(const std::string& text) {
    const char* ws = " \t\r\n";
    size_t begin = text.find_first_not_of(ws);
    if (begin == std::string::npos) return std::nullopt;
    size_t end = text.find_last_not_of(ws) + 1;
    long long value = 0;
    for (size_t i = begin; i < end; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Tested after each digit, so value cannot overflow however long the text is: 2147483647
        // passes, 2147483648 does not.
        if (value > INT_MAX) return std::nullopt;
    }
    return static_cast<int>(value);
}
