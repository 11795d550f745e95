/*
 * Replaces a file by filling a temporary one beside it and renaming that over the target, so the
 * target's name never leads to partial content. Links are resolved first, then the target is
 * checked, and mode and owner are settled on the temporary file before its first content byte is
 * written. The low-level write goes through a process-wide hook that has no lock.
 */
#include "core/config/AtomicFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

AtomicWriteFunction g_write;

std::string FolderOf(const std::string& path) {
    // "a.xml" gives ".", "/a.xml" gives "/" and "/etc/a.xml" gives "/etc".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Failed(const std::string& step, const std::string& what, int code) {
    return step + " " + what + ": " + std::strerror(code);
}

ssize_t WriteSome(int fd, const void* data, size_t size) {
    return g_write ? g_write(fd, data, size) : ::write(fd, data, size);
}

}  // namespace

void SetAtomicWriteFunctionForTesting(AtomicWriteFunction write) { g_write = std::move(write); }

std::string ResolveLinkTarget(const std::string& path) {
    std::string current = path;
    // A loop of links ends here with the last name tried; the open then reports the loop.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        // A name that does not exist also ends the walk, so a dangling link yields its missing
        // target and the write creates the file there.
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::vector<char> buffer(PATH_MAX + 1);
        const ssize_t n = readlink(current.c_str(), buffer.data(), PATH_MAX);
        if (n <= 0) return current;
        std::string target(buffer.data(), static_cast<size_t>(n));
        // A relative target counts from the link's own folder, not the working directory:
        // /a/b/conf pointing to ../x.xml becomes /a/b/../x.xml.
        current = (target[0] == '/') ? target : FolderOf(current) + "/" + target;
    }
    return current;
}

bool EnsureFileMode(const std::string& path, int mode, std::string& error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return true;
    // The mask drops the file type bits, leaving the permission bits to compare. A mode that
    // already matches needs no chmod, which a user other than the owner would be refused.
    if ((st.st_mode & 07777) == static_cast<mode_t>(mode)) return true;
    if (chmod(path.c_str(), static_cast<mode_t>(mode)) == 0) return true;
    error = Failed("cannot set the mode of", path, errno);
    return false;
}

bool WriteFileAtomically(const std::string& requested, const std::string& content, int mode, std::string& error) {
    const std::string path = ResolveLinkTarget(requested);
    const std::string folder = FolderOf(path);

    struct stat existing;
    const bool exists = stat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }
    // Mode 0444 has no bit in common with 0222 and is refused; 0644 leaves 0200 and passes.
    if (exists && (existing.st_mode & 0222) == 0) {
        error = path + " is read-only (it has no write permission); make it writable to save";
        return false;
    }
    struct stat folderStat;
    const bool folderKnown = stat(folder.c_str(), &folderStat) == 0;

    // The temporary file shares the target's folder because rename cannot cross file systems.
    // mkostemp fills in the X's in place, hence the writable, null-terminated buffer.
    std::string pattern = path + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = Failed("cannot create a file in", folder, errno);
        return false;
    }
    const std::string temp(name.data());
    // Callers build the message from errno before this runs, so close and unlink cannot change the
    // reported reason. Usable only while fd is still open.
    auto fail = [&](const std::string& message) {
        error = message;
        close(fd);
        unlink(temp.c_str());
        return false;
    };
    // The mode first, so the secrets in the file are never readable by others, not even briefly.
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(Failed("cannot set the mode of", temp, errno));
    if (exists) {
        if ((existing.st_uid != geteuid() || existing.st_gid != getegid()) &&
            fchown(fd, existing.st_uid, existing.st_gid) != 0)
            return fail(Failed("cannot keep the owner and group of", path, errno));
    } else if (folderKnown && geteuid() == 0 && (folderStat.st_uid != 0 || folderStat.st_gid != 0)) {
        // Root setting up a user's folder: the file is the user's, like everything beside it.
        if (fchown(fd, folderStat.st_uid, folderStat.st_gid) != 0)
            return fail(Failed("cannot give the owner of the folder to", temp, errno));
    }
    size_t written = 0;
    // A write may take less than asked: if 4 of 10 bytes go out, the next call starts at offset 4
    // with 6 left. Empty content skips the loop and produces an empty file.
    while (written < content.size()) {
        const ssize_t n = WriteSome(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Failed("cannot write", temp, errno));
        }
        // Zero bytes accepted would repeat forever, so it is reported as a full disk.
        if (n == 0) return fail(Failed("cannot write", temp, ENOSPC));
        written += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on a
    // file with missing content.
    if (fsync(fd) != 0) return fail(Failed("cannot flush", temp, errno));
    // The fail helper is not used from here on: it would close the descriptor again, and another
    // thread may have been given that number by then.
    if (close(fd) != 0) {
        error = Failed("cannot close", temp, errno);
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        error = Failed("cannot replace", path, errno);
        unlink(temp.c_str());
        return false;
    }
    // The rename is only durable once the folder's entry is on disk.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place, so the result of this flush does not change the outcome.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}
