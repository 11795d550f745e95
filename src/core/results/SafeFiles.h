// File operations on folders that a test process (or whoever else) may have filled: nothing here
// follows a symbolic link, and nothing blocks on a FIFO or a device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

enum class EntryKind { Missing, Regular, Directory, Symlink, Other };

// What lies at the path itself (lstat): a link is a link, whatever it points to.
EntryKind KindOf(const std::string& path);

// Removes whatever lies at the path: a file, FIFO or link by unlinking it (never its target),
// a folder with all it holds (links inside removed as links). Problems go to onError with the
// path concerned; true when nothing is left at the path.
bool RemoveNoFollow(
    const std::string& path,
    const std::function<void(const std::string& what, const std::string& path)>& onError = {});

// Removes the folder entry `name` of the folder open as dirFd (see RemoveNoFollow); displayPath
// names it in errors. Exposed for RemoveDirectory, which reports its own messages.
bool RemoveEntryAt(int dirFd, const std::string& name, const std::string& displayPath,
                   const std::function<void(const std::string& what, const std::string& path)>& onError);

struct SafeRead {
    enum class Status { Ok, Missing, Symlink, NotRegular, TooLarge, Unreadable };
    Status status = Status::Missing;
    std::string content;  // the whole file when Ok
    int64_t size = 0;     // the file's size when it is a regular file
    // "is a symbolic link", "is not a regular file", "is larger than N bytes (M bytes)", ...
    std::string Problem(int64_t maxBytes) const;
};

// Reads a regular file without following a link at the path and without blocking (a FIFO or a
// device is refused, not opened for reading). Larger than maxBytes: TooLarge, nothing read.
SafeRead ReadRegularFile(const std::string& path, int64_t maxBytes);

// Opens a regular file for reading on the same terms as ReadRegularFile, without reading it:
// the descriptor (the caller closes it), or -1 with read.status saying why. read.size is set.
int OpenRegularFile(const std::string& path, int64_t maxBytes, SafeRead& read);

// Copies a regular file (not followed when a link, at most maxBytes) in bounded pieces to a new
// file at `to`, which must not exist yet. False with the reason in *error, nothing left at `to`.
bool CopyRegularFile(const std::string& from, const std::string& to, int64_t maxBytes, std::string* error);

// Creates (replacing whatever lies at the path, without following it) a new file for writing;
// -1 on failure. The caller closes the descriptor.
int CreateFreshFile(const std::string& path);
