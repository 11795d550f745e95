// The first line of a local run's output on the Test Output page.
#pragma once

#include <string>

// "PASS: 3 tests passed", "FAIL: 1 of 3 tests failed" from the JUnit document in the run's
// output, else how the run ended ("The run ended: exit status 2"); translated.
std::string LocalRunVerdict(const std::string& output, int exitStatus);
