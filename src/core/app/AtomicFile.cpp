/*
 * Replaces a file by way of a temporary one in the same folder, which keeps the final rename
 * within one file system, where it is atomic. The order carries the guarantee: mode, content,
 * flush, close, rename, then the folder's flush. Each failure before the rename takes effect
 * removes the temporary file and leaves the target alone.
 */
#include "core/app/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads errno, so callers build the message before close or unlink can overwrite it.
std::string Failed(const std::string& step, const std::string& what) {
    return step + " " + what + ": " + std::strerror(errno);
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& content, int mode, std::string& error) {
    std::string pattern = path + ".tmp-XXXXXX";
    // mkostemp writes the chosen name into its argument, so it needs a writable, terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = Failed("cannot create a file in", FolderOf(path));
        return false;
    }
    const std::string temp(name.data());
    // For failures while fd is open; after close has been tried, the descriptor must not be closed
    // again.
    auto fail = [&](const std::string& message) {
        error = message;
        close(fd);
        unlink(temp.c_str());
        return false;
    };
    // The mode first, so the secrets in the file are never readable by others, not even briefly.
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(Failed("cannot set the mode of", temp));
    size_t written = 0;
    while (written < content.size()) {
        // write may take less than asked: if 4096 of 10000 bytes go out, the next call starts at
        // 4096.
        const ssize_t n = write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Failed("cannot write", temp));
        }
        written += static_cast<size_t>(n);
    }
    // Without this flush, a crash after the rename could leave the new name on incomplete content.
    if (fsync(fd) != 0) return fail(Failed("cannot flush", temp));
    if (close(fd) != 0) {
        error = Failed("cannot close", temp);
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        error = Failed("cannot replace", path);
        unlink(temp.c_str());
        return false;
    }
    // The rename is only durable once the folder's entry is on disk.
    const int dir = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or flushed is no failure: the new content is already in
    // place.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}
