/*
 * Keeps blocks of bytes one after another in a temporary file whose name is removed right after it
 * is created, so the kernel frees the space once the descriptor is closed. Append returns the
 * offset where a block starts, and ReadAt reads from such an offset.
 */
#include "core/run/process/SpoolFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

std::string SpoolFile::DefaultFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? std::string(tmp) : std::string("/tmp");
}

std::shared_ptr<SpoolFile> SpoolFile::Create(const std::string& folder) {
    std::string name = (folder.empty() ? DefaultFolder() : folder) + "/tandrel-output-XXXXXX";
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    // Nobody else needs its name: without one, nothing is left behind whatever way the agent ends.
    unlink(path.data());
    return std::shared_ptr<SpoolFile>(new SpoolFile(fd));
}

SpoolFile::~SpoolFile() {
    if (m_fd >= 0) close(m_fd);
}

// m_size moves only once the whole block is written, so after a failure the next block starts at
// the same offset and overwrites any leftovers.
int64_t SpoolFile::Append(const char* data, size_t size) {
    const uint64_t start = m_size;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(m_fd, data + done, size - done, static_cast<off_t>(start + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A full disk: give the space back, the bytes stay with the caller.
            if (ftruncate(m_fd, static_cast<off_t>(start)) != 0) {
            }
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    m_size += size;
    return static_cast<int64_t>(start);
}

size_t SpoolFile::ReadAt(uint64_t offset, char* into, size_t size) const {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(m_fd, into + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // End of file or an error ends the loop; the caller sees either as a count smaller than
        // size.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}
