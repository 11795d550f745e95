// What every fuzz target shares: a quiet wx base, a private home, and a scratch file per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Initialises wx base once, silences its logging and points HOME and XDG_CONFIG_HOME at a
// private folder, so the code under test never touches the real configuration folder.
void FuzzInitialise();

// A per-process scratch folder under the temporary folder.
const std::string& FuzzScratchDir();

// Writes the bytes to <scratch>/<name> (truncated first) and returns the path.
std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size);
