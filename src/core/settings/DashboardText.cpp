/*
 * Turns the raw time stamps and durations of test reports into text for display. LocalWhen reads
 * the fixed 19-character date and time with Digits, works out one instant from it and the optional
 * zone, and prints that instant in local time. DurationWithUnit parses a number and picks the unit
 * by its size. Both hand back the trimmed input when they cannot read it, so a caller gets text
 * rather than an error.
 */
#include "core/settings/DashboardText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include "core/text/Trim.h"

namespace {

// Reads exactly count decimal digits from position at. The bounds check comes first, so a short
// text gives false; after a false result value may hold a partial number.
bool Digits(const std::string& text, size_t at, size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::string LocalWhen(const std::string& stamp) {
    const std::string text = Trim(stamp, " \t\r\n");
    int year, month, day, hour, minute, second;
    // The size test has to stand before the single-character tests, which index up to position 16.
    if (!Digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, month) ||
        text[7] != '-' || !Digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != ' ') ||
        !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' ||
        !Digits(text, 17, 2, second))
        return text;
    // Second 60 is let through for leap seconds; the conversion below carries it into the next
    // minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return text;
    size_t at = 19;
    if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    }
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    std::time_t instant;
    const std::string zone = at < text.size() ? text.substr(at) : std::string();
    if (zone.empty()) {
        // -1 lets mktime find out whether summer time applied on that date; 0 would shift summer
        // stamps by an hour.
        parts.tm_isdst = -1;
        instant = std::mktime(&parts);
    } else {
        long offset = 0;
        if (zone != "Z" && zone != "z") {
            int h = 0, m = 0;
            const bool sign = zone[0] == '+' || zone[0] == '-';
            // The colon decides where the minutes start: index 4 in "+01:00", index 3 in "-0500".
            // "+01" has none and leaves m at 0.
            const bool colon = zone.size() == 6 && zone[3] == ':';
            if (!sign || !Digits(zone, 1, 2, h) || !(zone.size() == 3 || zone.size() == 5 || colon) ||
                (zone.size() > 3 && !Digits(zone, colon ? 4 : 3, 2, m)))
                return text;
            offset = (h * 3600L + m * 60L) * (zone[0] == '-' ? -1 : 1);
        }
        // timegm reads the fields as UTC, so the offset is taken away: 12:00:00 with "-0500" has
        // offset -18000 and becomes 17:00:00 UTC.
        instant = timegm(&parts) - offset;
    }
    std::tm local{};
    if (instant == static_cast<std::time_t>(-1) || !localtime_r(&instant, &local)) return text;
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &local);
    return out;
}

std::string DurationWithUnit(const std::string& seconds) {
    const std::string text = Trim(seconds, " \t\r\n");
    if (text.empty()) return {};
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text must be one finite number of at least 0; "1.5s", "nan" and "-1" come back as
    // they are.
    if (end == text.c_str() || *end != '\0' || !std::isfinite(value) || value < 0) return text;
    char out[48];
    // From 59.995 on, two decimals would round up to "60.00 s", so such values go to the minutes
    // form: 59.996 gives "1 min 00 s".
    if (value < 59.995) {
        std::snprintf(out, sizeof out, "%.2f s", value);
    } else if (value < 3600) {
        // Rounded before it is split, so 119.7 becomes 120 and shows "2 min 00 s", never 60 in the
        // seconds place.
        const long whole = std::lround(value);
        std::snprintf(out, sizeof out, "%ld min %02ld s", whole / 60, whole % 60);
    } else {
        const long minutes = std::lround(value / 60);
        std::snprintf(out, sizeof out, "%ld h %02ld min", minutes / 60, minutes % 60);
    }
    return out;
}
