// How the dashboard's list shows a test's time stamp and duration: one local time format for
// every framework (pytest writes ISO stamps with an offset, others a local time) and durations
// with their unit.
#pragma once

#include <string>

// "YYYY-MM-DD HH:MM:SS" in this machine's local time zone. A stamp with a zone ("Z", "+01:00",
// "-0500") is converted; one without is taken as local already; fractions of a second are
// dropped. Text that is no time stamp comes back trimmed but otherwise unchanged.
std::string LocalWhen(const std::string& stamp);

// Seconds as text (the JUnit "time" attribute) with a unit: "0.42 s", "59.99 s", "1 min 05 s",
// "1 h 02 min". Empty text stays empty; text that is no number comes back unchanged.
std::string DurationWithUnit(const std::string& seconds);
