// The agent's diagnostic lines on standard output and standard error.
#pragma once

#include <string>

// Writes the text with credentials masked (see Redact; the caller adds the line end) and
// flushes, so lines from several threads and child processes interleave in order.
void PrintOut(const std::string& text);
void PrintErr(const std::string& text);
