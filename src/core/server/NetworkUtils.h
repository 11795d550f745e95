// The agent's HTTP layer: blocking operations over libcurl (loaded when first needed, see
// CurlLibrary.h); a plain http:// GET is answered without it (PlainHttpGet.h). None of them
// throws; failures come back through the result and the console and activity-log lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "core/config/TlsSettings.h"

// The largest answer any request takes. A larger one ends the transfer, which then counts as
// failed with the text "Answer larger than 1048576 bytes"; the agent's memory and its logs stay
// safe from a server that sends without end.
constexpr size_t kMaxAnswerBytes = 1024 * 1024;

struct HttpResult {
    bool ok = false;   // the transfer completed, whatever the HTTP status
    std::string text;  // the body when ok, otherwise the library's error text
    long status = 0;   // the answer's HTTP status when ok; 0 otherwise
};

struct FormField {
    std::string name;
    std::string value;  // sent up to its first zero byte
};

struct FormFile {
    std::string name;  // form field name
    std::string path;  // local file; the part's filename is its base name
    std::string contentType;
};

class DownloadProgressSink {
  public:
    virtual ~DownloadProgressSink() = default;
    virtual void OnProgress(int percent) = 0;
};

// GET following redirects; the body, empty or partial after a failed transfer.
std::string GetUrlContentUsingCurl(const std::string& url);

// GET without following redirects; over plain http:// with no TLS settings and no proxy, without
// libcurl, with the same outcomes and texts. With TLS settings (the build server's), a file that
// cannot be read stops the request and a certificate failure is described in one line (see
// TlsTransport.h); either line is the result's text.
HttpResult HttpGet(const std::string& url, const TlsSettings& tls = TlsSettings());

// multipart/form-data POST: the fields in the given order, then the file when not null.
// Returns the response body (empty after most failures).
std::string PostMultipartForm(const std::string& url, const std::vector<FormField>& fields,
                              const FormFile* file, const TlsSettings& tls = TlsSettings());

// Downloads into path (truncated first), reporting whole percentages to the sink when the
// server announces the size. The outcome is not reported; the caller checks the file.
void DownloadToFile(const std::string& url, const std::string& path, DownloadProgressSink* sink);

// A transfer is given up when connecting takes longer than connectTimeoutSec, or when fewer
// than one byte per second arrives over lowSpeedTimeSec. Applies to transfers started
// afterwards, on every thread. Defaults: 30 s and 120 s.
void SetTransferStallLimits(long connectTimeoutSec, long lowSpeedTimeSec);

// ---- result delivery ----------------------------------------------------------------------

// A file part streamed from an open descriptor (read with pread from offset 0, size bytes), so a
// zip of any size is never held in memory and a file renamed or removed meanwhile still goes out
// whole. The descriptor stays the caller's.
struct FormStream {
    std::string name;
    std::string filename;
    std::string contentType;
    int fd = -1;
    long long size = 0;
};

struct PostAnswer {
    bool transferred = false;  // a complete HTTP answer arrived
    long status = 0;           // its HTTP status
    std::string body;          // its body (whatever arrived, after a failure)
    std::string error;         // the library's error text when !transferred
    long retryAfterSec = -1;   // the Retry-After header in seconds from now; -1: none or unreadable
    std::string location;      // where a 3xx answer points (never followed)
};

// multipart/form-data POST like PostMultipartForm, that also tells whether and how the server
// answered. The whole transfer ends after timeoutMs (0: no overall limit), and as soon as *abort
// becomes true. Redirects are never followed. TLS settings as for HttpGet; their one-line failure
// is the answer's error, and nothing of the form is sent when the handshake fails.
PostAnswer PostMultipartFormAnswer(const std::string& url, const std::vector<FormField>& fields,
                                   const FormStream* file, long timeoutMs, const std::atomic<bool>* abort,
                                   const TlsSettings& tls = TlsSettings());

// A Retry-After value: delay-seconds or an HTTP date, as seconds from nowEpochSec (a date in the
// past gives 0); -1 when it is neither.
long ParseRetryAfter(const std::string& value, long long nowEpochSec);

// The overall limit of every GET (build check, next test, update check), start to end, so a
// server that drips its answer cannot hold a poll for minutes. Downloads are exempt: they are
// large by nature and end on the stall limits. Default 60000 ms.
void SetRequestDeadlineMs(long ms);
