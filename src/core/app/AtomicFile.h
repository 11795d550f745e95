// Replacing a file so that a reader, or a crash, sees either the old or the new content whole.
#pragma once

#include <string>

// Writes `content` to a new file beside `path`, flushes it to disk, gives it `mode`, renames it
// over `path` and flushes the folder. On failure the old file is untouched, the temporary file
// is removed and `error` says which step failed.
bool WriteFileAtomically(const std::string& path, const std::string& content, int mode, std::string& error);
