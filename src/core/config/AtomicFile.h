// Replacing a file so that a reader, or a crash, sees either the old or the new content whole.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

// Writes `content` to a new file beside `path`, flushes it to disk, gives it `mode`, renames it
// over `path` and flushes the folder. On failure the old file is untouched, the temporary file
// is removed and `error` says which step failed and why.
//
// When `path` is a symbolic link, the link's target is replaced and the link stays. An existing
// file keeps its owner and group (a root `--configure` on a user's folder must not leave a file
// the user cannot read); a new one gets the owner and group of its folder. A file without any
// write permission bit is refused as read-only: someone marked it so on purpose, and root would
// otherwise replace it regardless.
bool WriteFileAtomically(const std::string& path, const std::string& content, int mode, std::string& error);

// Where a write to `path` lands: the final target of a chain of symbolic links, or `path`.
std::string ResolveLinkTarget(const std::string& path);

// Gives the file (through a link: its target) `mode` when it exists; false with `error` when
// that fails. For a save that found nothing to change.
bool EnsureFileMode(const std::string& path, int mode, std::string& error);

// Tests replace the low-level write of the temporary file, to act out a full disk; null restores
// the real one.
using AtomicWriteFunction = std::function<ssize_t(int fd, const void* data, size_t size)>;
void SetAtomicWriteFunctionForTesting(AtomicWriteFunction write);
