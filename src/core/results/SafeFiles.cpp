/*
 * Removes, reads, copies and creates files by looking at the entry itself and then working through
 * descriptors. Removal opens the parent folder and recurses between RemoveEntryAt and EmptyFolder,
 * each level addressing its entries relative to an open folder rather than by full path. Reading
 * and copying both enter through OpenRegularFile, which checks type and size on the opened
 * descriptor, so the file that was checked is the one that is read. Failures are passed to an
 * optional callback, a status or an error string; nothing is thrown on purpose.
 */
#include "core/results/SafeFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

using ErrorSink = std::function<void(const std::string&, const std::string&)>;

void Report(const ErrorSink& onError, const std::string& what, const std::string& path) {
    if (onError) onError(what, path);
}

// The path without trailing slashes ("/" stays "/").
std::string Stripped(const std::string& path) {
    // "a/b//" becomes "a/b". A path of slashes alone has no other character to find and is cut to
    // its first one, and an empty path stays empty.
    const size_t end = path.find_last_not_of('/');
    return end == std::string::npos ? path.substr(0, 1) : path.substr(0, end + 1);
}

// "/a/b/" gives "/a", "/a" gives "/", and a bare "a" gives ".", so the result can be opened as a
// folder in each case.
std::string ParentOf(const std::string& path) {
    const std::string stripped = Stripped(path);
    const size_t slash = stripped.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : stripped.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const std::string stripped = Stripped(path);
    const size_t slash = stripped.rfind('/');
    return slash == std::string::npos ? stripped : stripped.substr(slash + 1);
}

// Empties the folder open as fd (which this function closes).
bool EmptyFolder(int fd, const std::string& displayPath, const ErrorSink& onError) {
    // On success the DIR takes over fd, and closedir releases it; only when fdopendir fails must
    // fd be closed by hand.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        Report(onError, "cannot list folder", displayPath);
        return false;
    }
    // Collect first: removing entries while the listing is open may skip some.
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    bool ok = true;
    const std::string prefix =
        !displayPath.empty() && displayPath.back() == '/' ? displayPath : displayPath + "/";
    // The removal stands before "&& ok" so that it still runs after an earlier entry has failed:
    // as much as possible is deleted, and one failure is enough to make the result false.
    for (const std::string& name : names) ok = RemoveEntryAt(dirfd(dir), name, prefix + name, onError) && ok;
    closedir(dir);
    return ok;
}

}  // namespace

EntryKind KindOf(const std::string& path) {
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0) return EntryKind::Missing;
    if (S_ISLNK(st.st_mode)) return EntryKind::Symlink;
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    if (S_ISREG(st.st_mode)) return EntryKind::Regular;
    return EntryKind::Other;
}

// Folders are handled depth first: EmptyFolder calls back here for each entry, and the folder
// itself goes last, since only an empty one can be removed.
bool RemoveEntryAt(int dirFd, const std::string& name, const std::string& displayPath,
                   const ErrorSink& onError) {
    struct stat st;
    // An entry that has vanished in the meantime counts as removed, because the caller only wants
    // it gone.
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) {
        if (unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
        Report(onError, "cannot remove file", displayPath);
        return false;
    }
    // O_NOFOLLOW: should the folder be swapped for a link meanwhile, the open fails rather than
    // descending into the link's target.
    const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        Report(onError, "cannot open folder", displayPath);
        return false;
    }
    // The result can be ignored: entries that could not be removed have been reported already, and
    // the removal of the folder below fails while anything is left in it.
    EmptyFolder(fd, displayPath, onError);
    if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) return true;
    Report(onError, "cannot remove folder", displayPath);
    return false;
}

bool RemoveNoFollow(const std::string& path, const ErrorSink& onError) {
    if (KindOf(path) == EntryKind::Missing) return true;
    const std::string parent = ParentOf(path);
    const int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) {
        Report(onError, "cannot open folder", parent);
        return false;
    }
    const bool ok = RemoveEntryAt(parentFd, NameOf(path), path, onError);
    close(parentFd);
    return ok;
}

std::string SafeRead::Problem(int64_t maxBytes) const {
    switch (status) {
        case Status::Ok:
            return {};
        case Status::Missing:
            return "does not exist";
        case Status::Symlink:
            return "is a symbolic link";
        case Status::NotRegular:
            return "is not a regular file";
        case Status::TooLarge:
            return "is larger than " + std::to_string(maxBytes) + " bytes (" + std::to_string(size) +
                   " bytes)";
        case Status::Unreadable:
            return "cannot be read";
    }
    return {};
}

// The descriptor is handed out only with status Ok; every other way out closes what was opened and
// returns -1.
int OpenRegularFile(const std::string& path, int64_t maxBytes, SafeRead& read) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for good.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Saved first, because the KindOf calls below may overwrite errno.
        const int error = errno;
        if (error == ELOOP || KindOf(path) == EntryKind::Symlink)
            read.status = SafeRead::Status::Symlink;
        else if (error == ENOENT)
            read.status = SafeRead::Status::Missing;
        else if (KindOf(path) == EntryKind::Other || KindOf(path) == EntryKind::Directory)
            read.status = SafeRead::Status::NotRegular;
        else
            read.status = SafeRead::Status::Unreadable;
        return -1;
    }
    struct stat st;
    // The type is asked of the descriptor, not of the path, which could name another file by now.
    if (fstat(fd, &st) != 0) {
        close(fd);
        read.status = SafeRead::Status::Unreadable;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        read.status = SafeRead::Status::NotRegular;
        return -1;
    }
    read.size = st.st_size;
    // A file of exactly maxBytes is still accepted. The size is set before this test so that
    // Problem can quote it.
    if (st.st_size > maxBytes) {
        close(fd);
        read.status = SafeRead::Status::TooLarge;
        return -1;
    }
    read.status = SafeRead::Status::Ok;
    return fd;
}

SafeRead ReadRegularFile(const std::string& path, int64_t maxBytes) {
    SafeRead read;
    const int fd = OpenRegularFile(path, maxBytes, read);
    if (fd < 0) return read;
    // Only a hint for the buffer: the loop reads to the end of the file, whatever size was seen at
    // opening.
    read.content.reserve(static_cast<size_t>(read.size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // A file still growing is read only up to the limit.
            if (static_cast<int64_t>(read.content.size()) + n > maxBytes) {
                // With a limit of 70000, a first piece of 65536 bytes and a second of 5000 make
                // 70536, so the content is dropped and size tells how far reading got.
                read.size = static_cast<int64_t>(read.content.size()) + n;
                read.content.clear();
                close(fd);
                read.status = SafeRead::Status::TooLarge;
                return read;
            }
            read.content.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            // Content is either whole or empty, never a part of the file.
            read.content.clear();
            read.status = SafeRead::Status::Unreadable;
            return read;
        }
        break;
    }
    close(fd);
    read.status = SafeRead::Status::Ok;
    return read;
}

int CreateFreshFile(const std::string& path) {
    // The result is not needed: if something still lies at the path, O_EXCL makes the open below
    // fail with -1.
    RemoveNoFollow(path);
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

bool CopyRegularFile(const std::string& from, const std::string& to, int64_t maxBytes, std::string* error) {
    SafeRead opened;
    const int in = OpenRegularFile(from, maxBytes, opened);
    if (in < 0) {
        if (error) *error = from + " " + opened.Problem(maxBytes);
        return false;
    }
    // O_EXCL refuses an existing target, even a dangling link. That return comes before the unlink
    // at the end, so a file that was already there is not deleted.
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) {
        if (error) *error = "cannot create " + to + ": " + std::strerror(errno);
        close(in);
        return false;
    }
    // In pieces: an archived zip may be as large as the screenshots cap.
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    std::string why;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            why = "cannot read " + from + ": " + std::strerror(errno);
        }
        if (n <= 0) break;
        // A write may take less than it was given. If 1000000 of 1048576 bytes go out, the next
        // round sends the remaining 48576 from that offset.
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                why = "cannot write " + to + ": " + std::strerror(errno);
            } else {
                done += w;
            }
        }
        if (!ok) break;
    }
    close(in);
    // Some file systems report a failed write only at close, so the copy counts as good only after
    // this. An earlier error keeps its own message.
    if (::close(out) != 0 && ok) {
        ok = false;
        why = "cannot write " + to + ": " + std::strerror(errno);
    }
    if (!ok) {
        // A partial copy must not be mistaken for a complete one. The reason was stored in why
        // beforehand, so unlink cannot disturb its errno.
        unlink(to.c_str());
        if (error) *error = why;
    }
    return ok;
}
