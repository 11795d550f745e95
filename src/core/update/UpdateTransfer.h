// One transfer from the update host, for the update check and the release download. Unlike the
// build-server requests it has an overall deadline, ends when no byte arrives for a while, stops
// at a size limit, follows at most five redirects and only to the allowed protocols, and can be
// cancelled from another thread within a tenth of a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/config/TlsSettings.h"

struct UpdateTransferLimits {
    std::chrono::milliseconds overall{std::chrono::minutes(30)};
    std::chrono::milliseconds stall{std::chrono::seconds(60)};  // no byte for this long
    std::int64_t maxBytes = std::int64_t{2} << 30;              // body bytes
    long maxRedirects = 5;
    // "https", or "http,https" when the configured host is http (see AllowedUpdateProtocols).
    std::string protocols = "https";
    // The build server's URL and private TLS settings (<master>). They apply only when the
    // transfer's URL has the build server's scheme, host and port; any other host is checked
    // against the system's CA store and sees no client certificate.
    std::string buildServerUrl;
    TlsSettings buildServerTls;

    static UpdateTransferLimits ForCheck();     // 30 s overall, 1 MiB
    static UpdateTransferLimits ForDownload();  // 30 min overall, 2 GiB
};

enum class TransferEnd {
    Completed,  // a whole HTTP answer arrived (whatever its status)
    Failed,     // the library gave up: no connection, bad certificate, too many redirects, ...
    Cancelled,
    TimedOut,   // the overall deadline passed
    Stalled,    // no byte for the stall limit
    TooLarge,   // more than maxBytes, announced or received
    WriteFailed,
};

struct TransferOutcome {
    TransferEnd end = TransferEnd::Failed;
    long httpStatus = 0;
    std::int64_t received = 0;
    std::string error;  // the library's text for Failed, the sink's for WriteFailed
};

// Why a transfer that did not complete ended, in words: "no data for 60 s", ...
std::string DescribeTransferEnd(const TransferOutcome& outcome, const UpdateTransferLimits& limits);

class UpdateTransfer {
  public:
    // Receives the body; returns false (and sets *error) to end the transfer.
    using BodySink = std::function<bool(const char* data, size_t size, std::string* error)>;
    // Bytes received so far and the announced total (0 while unknown); called on the
    // transferring thread at most every 100 ms, and once at the end.
    using ProgressSink = std::function<void(std::int64_t received, std::int64_t total)>;

    UpdateTransfer(std::string url, UpdateTransferLimits limits);

    // Blocks the calling thread (never the GUI thread) until the transfer ends. `cancel` may be
    // null; the agent's quit (TransfersAborted) cancels too.
    TransferOutcome Run(const BodySink& body, const ProgressSink& progress, const std::atomic<bool>* cancel);

  private:
    std::string m_url;
    UpdateTransferLimits m_limits;
};
