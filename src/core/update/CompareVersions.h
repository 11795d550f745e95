// Comparing the agent's dotted version with the one the version service offers.
#pragma once

#include <string>

// -1 when latest is newer than current, 1 when it is older, 0 when equal.
// "a", "b" and "rc" count as dots (2.3rc1 reads as 2.3.1), each part is read like std::stoi,
// and only as many parts as current has are compared; a missing latest part counts as -1.
// Throws std::invalid_argument for a part that does not begin with a number and
// std::out_of_range for a number outside the int range.
int CompareVersions(const std::string& current, const std::string& latest);
