/*
 * Runs one HTTP transfer on the calling thread by driving a libcurl multi handle in a loop, so
 * that cancellation and the time limits can be tested between steps. The curl callbacks and the
 * loop share one Receiving record: the callbacks count bytes, stamp the time of the last data and
 * note why they refused some, and the loop uses that to detect a stall and to name the end. An
 * error during setup returns early with the outcome's default end, Failed.
 */
#include "core/server/CurlLibrary.h"
#include "core/update/UpdateTransfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <utility>

#include "core/server/HttpStatus.h"
#include "core/server/ServerOrigin.h"
#include "core/server/TlsTransport.h"
#include "core/server/TransferAbort.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Receiving {
    const UpdateTransfer::BodySink* body = nullptr;
    std::int64_t maxBytes = 0;
    std::int64_t received = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    std::string writeError;
    Clock::time_point lastByte;
};

size_t ReceiveBody(char* data, size_t size, size_t count, void* userdata) {
    auto* in = static_cast<Receiving*>(userdata);
    const size_t bytes = size * count;
    in->lastByte = Clock::now();
    // Tested before the sink sees the chunk, so the sink gets at most maxBytes in total; exactly
    // maxBytes is still accepted. Returning 0 for a chunk that has bytes makes libcurl stop with a
    // write error.
    if (in->received + static_cast<std::int64_t>(bytes) > in->maxBytes) {
        in->tooLarge = true;
        return 0;
    }
    // An empty chunk skips the sink and returns 0, which equals its size and so counts as
    // accepted.
    if (bytes && !(*in->body)(data, bytes, &in->writeError)) {
        in->writeFailed = true;
        return 0;
    }
    in->received += static_cast<std::int64_t>(bytes);
    return bytes;
}

// Header lines are data too: a server that answers its headers slowly is not stalled.
size_t ReceiveHeader(char*, size_t size, size_t count, void* userdata) {
    static_cast<Receiving*>(userdata)->lastByte = Clock::now();
    return size * count;
}

// Uses the largest unit that divides the span exactly: 1800000 ms gives "30 min", 90000 ms gives
// "90 s" and 1500 ms gives "1500 ms".
std::string Seconds(std::chrono::milliseconds span) {
    const auto ms = span.count();
    if (ms % 60000 == 0 && ms >= 60000) return std::to_string(ms / 60000) + " min";
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

class EasyHandles {
  public:
    EasyHandles() {
        if (!Curl().Loaded()) return;
        easy = Curl().easy_init();
        multi = Curl().multi_init();
    }
    // The easy handle has to leave the multi handle before either is cleaned up; added records
    // whether it ever joined.
    ~EasyHandles() {
        if (multi && easy && added) Curl().multi_remove_handle(multi, easy);
        if (easy) Curl().easy_cleanup(easy);
        if (multi) Curl().multi_cleanup(multi);
    }
    EasyHandles(const EasyHandles&) = delete;
    EasyHandles& operator=(const EasyHandles&) = delete;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    bool added = false;
};

}  // namespace

UpdateTransferLimits UpdateTransferLimits::ForCheck() {
    UpdateTransferLimits limits;
    limits.overall = std::chrono::seconds(30);
    limits.stall = std::chrono::seconds(30);
    limits.maxBytes = 1024 * 1024;
    return limits;
}

UpdateTransferLimits UpdateTransferLimits::ForDownload() { return UpdateTransferLimits{}; }

std::string DescribeTransferEnd(const TransferOutcome& outcome, const UpdateTransferLimits& limits) {
    switch (outcome.end) {
        case TransferEnd::Completed:
            // Completed says only that an answer arrived, so an error status such as 404 is still
            // put into words here.
            return outcome.httpStatus >= 400 ? ServerAnsweredText(outcome.httpStatus)
                                             : "completed";
        case TransferEnd::Failed:
            return outcome.error;
        case TransferEnd::Cancelled:
            return "cancelled";
        case TransferEnd::TimedOut:
            return "not finished within " + Seconds(limits.overall);
        case TransferEnd::Stalled:
            return "no data for " + Seconds(limits.stall);
        case TransferEnd::TooLarge:
            return "larger than " + std::to_string(limits.maxBytes) + " bytes";
        case TransferEnd::WriteFailed:
            return outcome.error;
    }
    return outcome.error;
}

UpdateTransfer::UpdateTransfer(std::string url, UpdateTransferLimits limits)
    : m_url(std::move(url)), m_limits(std::move(limits)) {}

TransferOutcome UpdateTransfer::Run(const BodySink& body, const ProgressSink& progress,
                                    const std::atomic<bool>* cancel) {
    TransferOutcome outcome;
    char errorBuffer[CURL_ERROR_SIZE] = "";  // these two outlive the handle that writes into them
    TlsHandshakeTrace trace;
    EasyHandles handles;
    if (!handles.easy || !handles.multi) {
        outcome.error = Curl().Loaded() ? "cannot start a transfer" : Curl().LoadError();
        return outcome;
    }
    CURL* curl = handles.easy;
    const TlsSettings tls = TlsForUrl(m_limits.buildServerTls, m_limits.buildServerUrl, m_url);
    outcome.error = ApplyTlsSettings(curl, tls);
    if (!outcome.error.empty()) return outcome;
    Curl().easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    TraceTlsHandshake(curl, &trace);
    Receiving in;
    in.body = &body;
    in.maxBytes = m_limits.maxBytes;
    const Clock::time_point start = Clock::now();
    in.lastByte = start;

    Curl().easy_setopt(curl, CURLOPT_URL, m_url.c_str());
    Curl().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    Curl().easy_setopt(curl, CURLOPT_MAXREDIRS, m_limits.maxRedirects);
#if LIBCURL_VERSION_NUM >= 0x075500
    Curl().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, m_limits.protocols.c_str());
    Curl().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, m_limits.protocols.c_str());
#else
    // This older option takes a bit mask, and any text other than exactly "https" allows both
    // protocols.
    const long protocols = m_limits.protocols == "https" ? CURLPROTO_HTTPS : (CURLPROTO_HTTP | CURLPROTO_HTTPS);
    Curl().easy_setopt(curl, CURLOPT_PROTOCOLS, protocols);
    Curl().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, protocols);
#endif
    // Connecting gets at most 30 s, and less when the overall limit is shorter: 5 s overall gives
    // 5000 ms.
    Curl().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<std::chrono::milliseconds::rep>(m_limits.overall.count(), 30000)));
    // Lets libcurl refuse a body whose announced length is too large; ReceiveBody covers a body
    // that announces none.
    Curl().easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_limits.maxBytes));
    Curl().easy_setopt(curl, CURLOPT_WRITEFUNCTION, ReceiveBody);
    Curl().easy_setopt(curl, CURLOPT_WRITEDATA, &in);
    Curl().easy_setopt(curl, CURLOPT_HEADERFUNCTION, ReceiveHeader);
    Curl().easy_setopt(curl, CURLOPT_HEADERDATA, &in);
    if (Curl().multi_add_handle(handles.multi, curl) != CURLM_OK) {
        outcome.error = "cannot start a transfer";
        return outcome;
    }
    handles.added = true;

    auto total = [&] {
        // The length stays -1 while unknown, and the progress sink is then given 0.
        curl_off_t length = -1;
        Curl().easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        return length > 0 ? static_cast<std::int64_t>(length) : std::int64_t{0};
    };
    Clock::time_point lastReport = start;
    bool ended = false;
    for (;;) {
        int running = 0;
        if (Curl().multi_perform(handles.multi, &running) != CURLM_OK) {
            outcome.error = "transfer error";
            ended = true;
            break;
        }
        // Leaves before the limits are looked at, so a transfer that finishes in the same step in
        // which its deadline passes still counts as finished.
        if (running == 0) break;
        const Clock::time_point now = Clock::now();
        if ((cancel && cancel->load()) || TransfersAborted()) {
            outcome.end = TransferEnd::Cancelled;
            ended = true;
        } else if (now - start >= m_limits.overall) {
            outcome.end = TransferEnd::TimedOut;
            ended = true;
        } else if (now - in.lastByte >= m_limits.stall) {
            outcome.end = TransferEnd::Stalled;
            ended = true;
        }
        if (ended) break;
        if (progress && now - lastReport >= std::chrono::milliseconds(100)) {
            lastReport = now;
            progress(in.received, total());
        }
        // Waits for network activity but no longer than 100 ms, so the cancel flag and the limits
        // are tested regularly even when nothing arrives.
        Curl().multi_poll(handles.multi, nullptr, 0, 100, nullptr);
    }

    Curl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.httpStatus);
    outcome.received = in.received;
    // When the loop itself stopped the transfer there is no libcurl result to read; after a
    // multi_perform error the end keeps its default, Failed.
    if (!ended) {
        CURLcode rc = CURLE_FAILED_INIT;
        int left = 0;
        while (CURLMsg* message = Curl().multi_info_read(handles.multi, &left))
            if (message->msg == CURLMSG_DONE) rc = message->data.result;
        if (rc == CURLE_OK) {
            outcome.end = TransferEnd::Completed;
        } else if (in.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
            outcome.end = TransferEnd::TooLarge;
        } else if (in.writeFailed) {
            outcome.end = TransferEnd::WriteFailed;
            outcome.error = in.writeError;
        } else {
            outcome.end = TransferEnd::Failed;
            outcome.error = DescribeTlsFailure(curl, rc, errorBuffer, trace, tls);
            if (outcome.error.empty()) outcome.error = CurlErrorText(rc);
        }
    }
    // Reported however the loop ended and without regard to the 100 ms spacing, so the sink learns
    // the final count.
    if (progress) progress(in.received, total());
    return outcome;
}
