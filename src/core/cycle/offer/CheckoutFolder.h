// Where a build's checkout lies on this machine: the server may name several candidates.
#pragma once

#include <string>

// The first of the ';'-separated candidates that is an existing folder, blanks around each
// trimmed, "~" and relative names taken against the home folder (the agent's own working folder
// moves with the pre-build commands); empty when none exists.
std::string FirstExistingCandidate(const std::string& candidates);
