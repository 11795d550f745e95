/*
 * Downloads a release into a hidden temporary file, syncs and closes it, reads it back for its MD5
 * and renames it to the target if the digest matches. Start runs this sequence on the job's
 * thread, Fetch on the caller's. A guard object owns the temporary file, so the early returns need
 * no cleanup of their own. How the transfer ended is mapped to an outcome, with a reason for the
 * user.
 */
#include "core/update/ReleaseDownload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "core/log/Console.h"
#include "core/update/FileDigest.h"
#include "core/update/UpdateHost.h"

namespace {

using Result = ReleaseDownloadResult;

std::string Errno(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// A fresh file next to the target; O_EXCL and O_NOFOLLOW: a name planted in the folder (a link
// to somewhere else included) is never opened, only skipped.
int CreateTemporaryBeside(const std::string& target, std::string* path, std::string* error) {
    // For "up/agent.deb" the folder is "up" and the temporary name "up/.agent.deb.", 16 hex digits
    // and ".part". Sharing the folder matters: rename() cannot move a file to another file system.
    const size_t slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[20];
        std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
        *path = dir + "/." + name + "." + suffix + ".part";
        const int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return fd;
        // Just a name already taken is worth another random suffix; other errors would come back
        // on each try.
        if (errno != EEXIST) {
            *error = Errno("cannot create " + *path, errno);
            return -1;
        }
    }
    *error = "cannot create a new file in " + dir;
    return -1;
}

bool WriteAll(int fd, const char* data, size_t size, std::string* error) {
    // write() may take fewer bytes than asked, so the loop moves on by what was written; a call
    // interrupted by a signal is repeated.
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            *error = Errno("cannot write the download", errno);
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Owns the descriptor and the name on disk. Unless Keep was called, destruction closes the file
// and deletes it.
class TemporaryFile {
  public:
    TemporaryFile(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    ~TemporaryFile() {
        Close();
        if (!m_kept) unlink(m_path.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    // fsync and close; false with *error when the bytes may not be on disk.
    bool Finish(std::string* error) {
        // EINVAL means that this kind of file does not support syncing, which is not a write
        // error.
        if (fsync(m_fd) != 0 && errno != EINVAL) {
            *error = Errno("cannot write the download", errno);
            return false;
        }
        const int fd = m_fd;
        // Cleared before close(), so the destructor does not close the number again after a
        // failure, when another thread may already have been given it.
        m_fd = -1;
        if (close(fd) != 0) {
            *error = Errno("cannot write the download", errno);
            return false;
        }
        return true;
    }
    void Keep() { m_kept = true; }

  private:
    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }
    int m_fd;
    std::string m_path;
    bool m_kept = false;
};

Result Ended(Result::Outcome outcome, std::string reason) {
    Result result;
    result.outcome = outcome;
    result.reason = std::move(reason);
    return result;
}

}  // namespace

ReleaseDownload::ReleaseDownload(ReleaseInfo release, std::string target, UpdateTransferLimits limits)
    : m_release(std::move(release)), m_target(std::move(target)), m_limits(std::move(limits)) {}

void ReleaseDownload::Start(Progress progress, Done done) {
    // The worker uses this object's members through `this`, so the object must stay in place while
    // the job runs.
    m_job.Start([this, progress = std::move(progress), done = std::move(done)](const std::atomic<bool>& cancel) {
        const Result result = Fetch(m_release, m_target, m_limits, progress, &cancel);
        if (done) done(result);
    });
}

Result ReleaseDownload::Fetch(const ReleaseInfo& release, const std::string& target, UpdateTransferLimits limits,
                              const Progress& progress, const std::atomic<bool>* cancel) {
    // An advertised size replaces the caller's cap; zero or a negative size leaves it. `limits` is
    // a copy, so the caller's values do not change.
    if (release.fileSize > 0) limits.maxBytes = release.fileSize;
    // The file URL is the configured host followed by a path: http only when that host is http.
    limits.protocols = AllowedUpdateProtocols(release.fileUrl);
    std::string path;
    std::string error;
    const int fd = CreateTemporaryBeside(target, &path, &error);
    if (fd < 0) return Ended(Result::Outcome::Failed, error);
    // From here on each return removes the file until Keep is called. It is declared before the
    // transfer, whose callback writes to its descriptor.
    TemporaryFile temporary(fd, path);

    UpdateTransfer transfer(release.fileUrl, limits);
    const TransferOutcome outcome = transfer.Run(
        [&temporary](const char* data, size_t size, std::string* writeError) {
            return WriteAll(temporary.fd(), data, size, writeError);
        },
        progress, cancel);
    const std::string why = ForDisplay(DescribeTransferEnd(outcome, limits));
    switch (outcome.end) {
        case TransferEnd::Completed:
            // Completed means that an answer arrived in full, which is also true of a 404 page;
            // such a body must not reach the digest check.
            if (outcome.httpStatus >= 400) return Ended(Result::Outcome::Failed, why);
            break;
        case TransferEnd::Cancelled:
            return Ended(Result::Outcome::Cancelled, why);
        case TransferEnd::TimedOut:
        case TransferEnd::Stalled:
        case TransferEnd::TooLarge:
            return Ended(Result::Outcome::Interrupted, why);
        case TransferEnd::Failed:
        case TransferEnd::WriteFailed:
            return Ended(Result::Outcome::Failed, why);
    }
    // Must come before the digest and the rename, so that a late write error is noticed while the
    // target is still untouched.
    if (!temporary.Finish(&error)) return Ended(Result::Outcome::Failed, error);

    Result result;
    result.digest = Md5HexOfFile(temporary.path(), cancel);
    // An empty digest can only mean cancelled here: an unreadable file gives the digest of no
    // bytes and goes on to the comparison below.
    if (result.digest.empty()) return Ended(Result::Outcome::Cancelled, "cancelled");
    PrintOut("MD5 => " + result.digest + "\n");
    // Filled in directly instead of through Ended, so that the result keeps the computed digest.
    if (!DigestMatches(result.digest, release.expectedMd5)) {
        result.outcome = Result::Outcome::HashMismatch;
        result.reason = release.expectedMd5.empty() ? "the version service gave no MD5"
                                                    : "MD5 " + result.digest + " instead of " + release.expectedMd5;
        return result;
    }
    // rename() replaces whatever is at the target, a link included, and never writes through it.
    if (rename(temporary.path().c_str(), target.c_str()) != 0)
        return Ended(Result::Outcome::Failed, Errno("cannot move the download to " + target, errno));
    // Only after the rename has succeeded; set earlier, a failed rename would leave the .part file
    // behind.
    temporary.Keep();
    result.outcome = Result::Outcome::Verified;
    result.file = target;
    return result;
}
