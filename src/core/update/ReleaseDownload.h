// Fetching a release file off the GUI thread: into a new temporary file beside the target
// (created exclusively, never through a link), checked against the expected MD5 and only then
// renamed into place. Anything that did not pass is removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/update/BackgroundJob.h"
#include "core/update/ReleaseInfo.h"
#include "core/update/UpdateTransfer.h"

struct ReleaseDownloadResult {
    enum class Outcome {
        Verified,      // the file is at the target and matches the expected MD5
        HashMismatch,  // complete, but not the expected file; removed
        Interrupted,   // stalled, larger than declared, or past the overall deadline; removed
        Cancelled,     // removed
        Failed,        // no connection, an HTTP error, a file that cannot be written; removed
    };
    Outcome outcome = Outcome::Failed;
    std::string reason;  // for every outcome but Verified
    std::string digest;  // the MD5 of a complete transfer
    std::string file;    // the target when verified
};

class ReleaseDownload {
  public:
    using Progress = std::function<void(std::int64_t received, std::int64_t total)>;
    using Done = std::function<void(const ReleaseDownloadResult& result)>;

    // The body is capped at the release's declared file_size, or at limits.maxBytes without one.
    ReleaseDownload(ReleaseInfo release, std::string target, UpdateTransferLimits limits);
    // Cancels and waits for the worker (at most about a tenth of a second).
    ~ReleaseDownload() = default;

    // Runs Fetch on a worker thread; both callbacks are called on that thread, done last.
    void Start(Progress progress, Done done);
    void Cancel() { m_job.Cancel(); }
    bool Running() const { return m_job.Running(); }

    // The whole download on the calling thread.
    static ReleaseDownloadResult Fetch(const ReleaseInfo& release, const std::string& target,
                                       UpdateTransferLimits limits, const Progress& progress,
                                       const std::atomic<bool>* cancel);

  private:
    ReleaseInfo m_release;
    std::string m_target;
    UpdateTransferLimits m_limits;
    BackgroundJob m_job;  // last: joined before the values above go
};
