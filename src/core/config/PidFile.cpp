/*
 * Takes, keeps and gives up the lock on the pid file. AcquirePidFile opens the file, locks it,
 * checks that the path still names the locked file, and then writes the process id. The descriptor
 * and path stay in globals under a mutex until ReleasePidFile, because the open descriptor is what
 * holds the lock. PidFileRefusal turns an unsuccessful result into the line to show.
 */
#include "core/config/PidFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/config/AppPaths.h"
#include "core/log/Console.h"

namespace {

std::mutex g_mutex;
int g_fd = -1;  // the held lock; guarded by g_mutex
std::string g_path;

// Returns 0 for an empty, unreadable or out-of-range number. The buffer starts zeroed and its last
// byte is never read into, so strtol finds a terminator.
int ReadPid(int fd) {
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    const long value = std::strtol(text, nullptr, 10);
    return value < 1 || value > INT_MAX ? 0 : static_cast<int>(value);
}

}  // namespace

PidFileLock AcquirePidFile(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_mutex);
    PidFileLock lock;
    // A second call in the same process succeeds without touching the file, whichever path it
    // passes.
    if (g_fd >= 0) {
        lock.status = PidFileLock::Status::Acquired;
        return lock;
    }
    // Reads errno when called, so the error paths below save it across close(), which may change
    // it.
    auto fail = [&](const std::string& what) {
        lock.status = PidFileLock::Status::Failed;
        lock.error = what + " " + path + ": " + std::strerror(errno);
        return lock;
    };
    // A file removed by a quitting agent between our open and our lock is no longer the pid file:
    // try again on the new one (a few times; it only races with a quit).
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Opened without O_TRUNC, because the file may belong to a running holder whose pid is
        // still to be read. O_NOFOLLOW makes the open fail when the path is a symbolic link.
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return fail("cannot create the pid file");
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                lock.status = PidFileLock::Status::HeldByAnother;
                lock.otherPid = ReadPid(fd);
                close(fd);
                return lock;
            }
            close(fd);
            errno = error;
            return fail("cannot lock the pid file");
        }
        struct stat held, named;
        // Device and inode together identify a file. If they differ, or the path is gone, the lock
        // is on a file that a newcomer would not open, and keeping it would let two agents run.
        if (fstat(fd, &held) != 0 || lstat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
            held.st_ino != named.st_ino) {
            close(fd);
            continue;
        }
        const std::string pid = std::to_string(getpid());
        // Done only once the lock is held. Without the truncation a shorter id would keep old
        // digits: 99 written over 12345 would read 99345.
        if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
            const int error = errno;
            close(fd);
            errno = error;
            return fail("cannot write the pid file");
        }
        PrintOut("[INFO] Process Id => " + pid + " => file: " + path + "\n");
        g_fd = fd;
        g_path = path;
        lock.status = PidFileLock::Status::Acquired;
        return lock;
    }
    // No system call failed on this way out, so errno is set by hand to give the message a reason.
    errno = EAGAIN;
    return fail("cannot lock the pid file");
}

PidFileLock AcquirePidFile() { return AcquirePidFile(GetPidFilePath()); }

void ReleasePidFile() {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_fd < 0) return;
    // The file is removed before the descriptor is closed. In the other order a new agent could
    // lock the file in between and then lose it to this unlink.
    unlink(g_path.c_str());
    close(g_fd);
    g_fd = -1;
}

std::string PidFileRefusal(const PidFileLock& lock, const std::string& path) {
    if (lock.status == PidFileLock::Status::HeldByAnother)
        return "another Tandrel Agent may be running on this configuration folder" +
               (lock.otherPid > 0 ? " (process id " + std::to_string(lock.otherPid) + ")" : std::string()) +
               "; it holds the lock on " + path;
    if (lock.status == PidFileLock::Status::Failed) return lock.error;
    return std::string();
}
