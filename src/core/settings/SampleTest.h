// "Run a sample test" on the Frameworks tab: a tiny test for a framework that is installed here,
// written into the temporary folder, so that a new user sees a local run work before pointing the
// agent at real tests. Nothing is downloaded: only frameworks already on the PATH are used.
#pragma once

#include <string>
#include <vector>

#include "core/settings/ToolDetection.h"

// The frameworks a sample exists for, in the order they are preferred: pytest, then RSpec.
const std::vector<std::string>& SampleFrameworkIds();

// The first framework with a sample that a Detect found (ToolState::Found, results in the order
// of DetectableTools()); empty when none.
std::string SampleFrameworkFrom(const std::vector<ToolDetectionResult>& detected);

// The same without a full Detect: the first framework with a sample whose program `which` finds
// and whose version command succeeds, through run. Empty when none.
std::string FindSampleFramework(const CommandRunner& run);

struct WrittenSample {
    std::string path;   // the test file, ready for a local run; empty after a failure
    std::string error;  // why it could not be written
};

// Writes the framework's sample under tempFolder, in a folder of this user's own
// (tandrel-sample-test-UID, mode 0700) so that no other user can put anything in its place.
// The file is written afresh each time.
WrittenSample WriteSampleTest(const std::string& frameworkId, const std::string& tempFolder);
