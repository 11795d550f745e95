#include "core/delivery/OutboxClaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<OutboxClaim> OutboxClaim::Take(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat held, named;
    // After the lock, the path must still name the file locked: the other agent may have sent and
    // removed it between our listing and our lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) ||
        lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<OutboxClaim>(new OutboxClaim(fd, path));
}

OutboxClaim::~OutboxClaim() { close(m_fd); }
