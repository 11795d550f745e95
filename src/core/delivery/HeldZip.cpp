/*
 * Holds a zip by its open descriptor and can give it a second name or a copy elsewhere. Open
 * records device, inode and size from the descriptor itself; StillAt compares a path with them,
 * and SaveAs uses that to choose between a hard link and a copy read from the descriptor.
 */
#include "core/delivery/HeldZip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Reads errno, so it must run before a close or unlink can change it.
std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

HeldZip::HeldZip(int fd, int64_t size, uint64_t device, uint64_t inode, std::string path)
    : m_fd(fd), m_size(size), m_device(device), m_inode(inode), m_path(std::move(path)) {}

HeldZip::~HeldZip() { close(m_fd); }

std::shared_ptr<const HeldZip> HeldZip::Open(const std::string& path, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = Reason("cannot open " + path);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error) *error = path + " is not a regular file";
        close(fd);
        return nullptr;
    }
    return std::shared_ptr<const HeldZip>(new HeldZip(fd, static_cast<int64_t>(st.st_size),
                                                      static_cast<uint64_t>(st.st_dev),
                                                      static_cast<uint64_t>(st.st_ino), path));
}

bool HeldZip::StillAt(const std::string& path) const {
    struct stat st;
    // The size is compared too, because a file cut or extended in place keeps its inode.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == m_device &&
           static_cast<uint64_t>(st.st_ino) == m_inode && static_cast<int64_t>(st.st_size) == m_size;
}

bool HeldZip::SaveAs(const std::string& target, std::string* error) const {
    // The bytes must be on disk before a name in the outbox points at them.
    fsync(m_fd);
    // The link fails across file systems, which the copy below covers, and when target exists,
    // which O_EXCL below still refuses.
    if (StillAt(m_path) && link(m_path.c_str(), target.c_str()) == 0) {
        if (StillAt(target)) return true;
        unlink(target.c_str());  // replaced between the check and the link: copy instead
    }
    const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        if (error) *error = Reason("cannot create " + target);
        return false;
    }
    std::vector<char> buffer(1 << 20);
    int64_t done = 0;
    bool ok = true;
    std::string why;
    while (ok && done < m_size) {
        // A file of 2621440 bytes is read as 1048576, 1048576 and 524288.
        const size_t want = static_cast<size_t>(std::min<int64_t>(m_size - done, buffer.size()));
        // An explicit offset leaves the descriptor's own position alone, so sharers of this object
        // do not disturb each other.
        const ssize_t n = pread(m_fd, buffer.data(), want, done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = n == 0 ? m_path + " became shorter while it was copied" : Reason("cannot read " + m_path);
            ok = false;
            break;
        }
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = write(out, buffer.data() + written, static_cast<size_t>(n - written));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                why = Reason("cannot write " + target);
                ok = false;
                break;
            }
            written += w;
        }
        done += n;
    }
    if (ok && fsync(out) != 0) {
        why = Reason("cannot write " + target);
        ok = false;
    }
    // The descriptor is closed in either case, but a close error is reported only when nothing
    // failed earlier, so the first reason is kept.
    if (close(out) != 0 && ok) {
        why = Reason("cannot write " + target);
        ok = false;
    }
    if (!ok) {
        unlink(target.c_str());
        if (error) *error = why;
    }
    return ok;
}
