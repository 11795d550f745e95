#include "core/server/CurlLibrary.h"
#include "core/server/NetworkUtils.h"

#include <curl/curl.h>
#include <wx/log.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "core/log/Console.h"
#include "core/log/LogText.h"
#include "core/server/HttpStatus.h"
#include "core/server/PlainHttpGet.h"
#include "core/server/TlsTransport.h"
#include "core/server/TransferAbort.h"
#include "core/text/Trim.h"

namespace {

std::atomic<long> g_connectTimeoutSec{30};
std::atomic<long> g_lowSpeedTimeSec{120};
std::atomic<long> g_requestDeadlineMs{60000};

// Lets a quitting agent end transfers that its worker threads are blocked in.
int StopWhenAborted(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return TransfersAborted() ? 1 : 0;
}

// Owns one easy handle with the settings every request shares.
class Transfer {
  public:
    Transfer() {
        // Loads the library and runs its global initialisation once, whichever thread comes first.
        if (!Curl().Loaded()) return;
        m_curl = Curl().easy_init();
        if (!m_curl) return;
        // Worker threads must not get the library's SIGALRM-based resolver time-outs.
        Curl().easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        // Without these a server that accepts and then goes silent holds the caller forever.
        // A low-speed limit rather than a total time-out, so a slow but moving download ends.
        Curl().easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, g_connectTimeoutSec.load());
        Curl().easy_setopt(m_curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        Curl().easy_setopt(m_curl, CURLOPT_LOW_SPEED_TIME, g_lowSpeedTimeSec.load());
        Curl().easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
        Curl().easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, StopWhenAborted);
        m_error[0] = '\0';
        Curl().easy_setopt(m_curl, CURLOPT_ERRORBUFFER, m_error);
        TraceTlsHandshake(m_curl, &m_trace);
    }
    ~Transfer() { Release(); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void Release() {
        if (m_curl) Curl().easy_cleanup(m_curl);
        m_curl = nullptr;
    }

    CURL* get() const { return m_curl; }
    explicit operator bool() const { return m_curl != nullptr; }

    // The TLS settings for this transfer; the one-line reason when their files cannot be used.
    std::string UseTls(const TlsSettings& tls) {
        m_tls = tls;
        return ApplyTlsSettings(m_curl, tls);
    }

    // Why the transfer failed with rc: the TLS line for a certificate or handshake failure, else
    // the library's short text (the callers match some of those texts exactly).
    std::string FailureText(CURLcode rc) const {
        std::string tls = TlsFailure(rc);
        return tls.empty() ? std::string(CurlErrorText(rc)) : tls;
    }
    std::string TlsFailure(CURLcode rc) const { return DescribeTlsFailure(m_curl, rc, m_error, m_trace, m_tls); }

  private:
    CURL* m_curl = nullptr;
    char m_error[CURL_ERROR_SIZE];
    TlsSettings m_tls;
    TlsHandshakeTrace m_trace;
};

// A response body that stops growing at kMaxAnswerBytes: a larger answer ends the transfer
// (the library reports a write error) and is a failed transfer, whatever came before.
struct CappedBody {
    std::string text;
    bool tooLarge = false;
};

size_t AppendToString(char* data, size_t size, size_t count, void* userdata) {
    auto* body = static_cast<CappedBody*>(userdata);
    const size_t bytes = size * count;
    if (body->text.size() + bytes > kMaxAnswerBytes) {
        body->tooLarge = true;
        return 0;
    }
    body->text.append(data, bytes);
    return bytes;
}

std::string TooLargeText() { return "Answer larger than " + std::to_string(kMaxAnswerBytes) + " bytes"; }

size_t WriteToFile(char* data, size_t size, size_t count, void* userdata) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(userdata)) * size;
}

int ReportDownloadProgress(void* userdata, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
    if (TransfersAborted()) return 1;
    // Until the headers arrive the total is 0 and a percentage means nothing; a server that
    // announces no size never gets one.
    if (total <= 0 || received > total) return 0;
    const double totalBytes = static_cast<double>(total);
    const double receivedBytes = static_cast<double>(received);
    const double percent = 100.0 * receivedBytes / totalBytes;
    std::ostringstream line;
    line << "Downlaod progress: " << totalBytes << " | " << receivedBytes << " = > " << percent << "\n";
    PrintOut(line.str());
    if (auto* sink = static_cast<DownloadProgressSink*>(userdata))
        sink->OnProgress(static_cast<int>(percent));
    return 0;  // progress itself never ends a download
}

void LogMessage(const std::string& text) { wxLogMessage("%s", wxString::FromUTF8(text)); }

// A result post answered with an error status: the status in words on the console and in the
// activity log, whatever the caller goes on to do with the answer.
void ReportPostStatus(long status, long retryAfterSec = -1) {
    if (IsSuccessStatus(status)) return;
    std::string line = "[WARN] Result post: " + ServerAnsweredText(status);
    if (retryAfterSec >= 0) line += ", asking to try again in " + std::to_string(retryAfterSec) + " s";
    LogMessage(line);
    PrintOut(line + "\n");
}

}  // namespace

void SetRequestDeadlineMs(long ms) { g_requestDeadlineMs = ms; }

void SetTransferStallLimits(long connectTimeoutSec, long lowSpeedTimeSec) {
    g_connectTimeoutSec = connectTimeoutSec;
    g_lowSpeedTimeSec = lowSpeedTimeSec;
}

std::string GetUrlContentUsingCurl(const std::string& url) {
    CappedBody body;
    Transfer transfer;
    if (!transfer) {
        LogMessage("curl failed: " + Curl().LoadError());
        PrintOut("curl failed " + Curl().LoadError() + "\n");
        return body.text;
    }
    CURL* curl = transfer.get();
    Curl().easy_setopt(curl, CURLOPT_URL, url.c_str());
    Curl().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    Curl().easy_setopt(curl, CURLOPT_TIMEOUT_MS, g_requestDeadlineMs.load());
    Curl().easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToString);
    Curl().easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = Curl().easy_perform(curl);
    if (rc != CURLE_OK) {
        const std::string error = body.tooLarge ? TooLargeText() : CurlErrorText(rc);
        LogMessage("curl failed: " + error);
        PrintOut("curl failed " + error + "\n");
    }
    return body.text;
}

HttpResult HttpGet(const std::string& url, const TlsSettings& tls) {
    // The build checks of an idle agent: answered without loading libcurl (see PlainHttpGet.h).
    if (tls.Empty() && PlainHttpGetTakes(url)) {
        PlainGetLimits limits;
        limits.connectTimeoutMs = g_connectTimeoutSec.load() * 1000;
        limits.stallMs = g_lowSpeedTimeSec.load() * 1000;
        limits.deadlineMs = g_requestDeadlineMs.load();
        HttpResult plain = PlainHttpGet(url, limits);
        if (!plain.ok) PrintOut("curl failed |" + CutForLog(url) + "|" + plain.text + "\n");
        return plain;
    }
    HttpResult result;
    CappedBody body;
    Transfer transfer;
    if (!transfer) {
        result.text = Curl().Loaded() ? CurlErrorText(CURLE_FAILED_INIT) : Curl().LoadError();
        PrintOut("curl failed |" + CutForLog(url) + "|" + result.text + "\n");
        return result;
    }
    CURL* curl = transfer.get();
    const std::string unusable = transfer.UseTls(tls);
    if (!unusable.empty()) {
        result.text = unusable;
        PrintOut("curl failed |" + CutForLog(url) + "|" + result.text + "\n");
        return result;
    }
    Curl().easy_setopt(curl, CURLOPT_URL, url.c_str());
    Curl().easy_setopt(curl, CURLOPT_TIMEOUT_MS, g_requestDeadlineMs.load());
    Curl().easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToString);
    Curl().easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = Curl().easy_perform(curl);
    if (rc == CURLE_OK) {
        result.ok = true;
        result.text = std::move(body.text);
        Curl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    } else {
        result.text = body.tooLarge ? TooLargeText() : transfer.FailureText(rc);
        PrintOut("curl failed |" + CutForLog(url) + "|" + result.text + "\n");
    }
    return result;
}

std::string PostMultipartForm(const std::string& url, const std::vector<FormField>& fields,
                              const FormFile* file, const TlsSettings& tls) {
    CappedBody response;
    Transfer transfer;
    CURL* curl = transfer.get();
    CURLcode rc = CURLE_FAILED_INIT;
    const std::string unusable = curl ? transfer.UseTls(tls) : std::string();
    if (!unusable.empty()) LogMessage("[WARN] post result error: " + unusable);
    if (curl && unusable.empty()) {
        curl_mime* form = Curl().mime_init(curl);
        for (const FormField& field : fields) {
            curl_mimepart* part = Curl().mime_addpart(form);
            Curl().mime_data(part, field.value.c_str(), CURL_ZERO_TERMINATED);
            Curl().mime_name(part, field.name.c_str());
        }
        if (file) {
            // curl_mime_filedata also sets the part's filename to the path's base name.
            curl_mimepart* part = Curl().mime_addpart(form);
            Curl().mime_type(part, file->contentType.c_str());
            Curl().mime_filedata(part, file->path.c_str());
            Curl().mime_name(part, file->name.c_str());
        }
        Curl().easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToString);
        Curl().easy_setopt(curl, CURLOPT_WRITEDATA, &response);
        Curl().easy_setopt(curl, CURLOPT_MIMEPOST, form);
        Curl().easy_setopt(curl, CURLOPT_URL, url.c_str());
        rc = Curl().easy_perform(curl);
        if (rc != CURLE_OK && !response.tooLarge) {
            const std::string tlsLine = transfer.TlsFailure(rc);
            if (!tlsLine.empty()) LogMessage("[WARN] post result error: " + tlsLine);
        }
        // The handle reads the form until it is cleaned up, so the form goes last.
        transfer.Release();
        Curl().mime_free(form);
    }
    if (rc != CURLE_OK) {
        PrintOut("ERROR: post result error\n");
        if (response.tooLarge) LogMessage("[WARN] post result error: " + TooLargeText());
        // What arrived before the cap is no answer; the caller sees a failed report.
        if (response.tooLarge) response.text.clear();
    }
    return response.text;
}

void DownloadToFile(const std::string& url, const std::string& path, DownloadProgressSink* sink) {
    Transfer transfer;
    if (!transfer) return;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        // Never start a transfer that has nowhere to go.
        LogMessage("cannot open file " + path);
        PrintOut("cannot open file " + path + "\n");
        return;
    }
    CURL* curl = transfer.get();
    Curl().easy_setopt(curl, CURLOPT_URL, url.c_str());
    Curl().easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFile);
    Curl().easy_setopt(curl, CURLOPT_WRITEDATA, out);
    Curl().easy_setopt(curl, CURLOPT_XFERINFODATA, sink);
    Curl().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ReportDownloadProgress);
    Curl().easy_perform(curl);
    transfer.Release();
    std::fclose(out);
    PrintOut("Download OK\n");
}

namespace {
int StopWhenAbortedOrAsked(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* abort = static_cast<const std::atomic<bool>*>(userdata);
    return (TransfersAborted() || (abort && abort->load())) ? 1 : 0;
}

struct StreamState {
    int fd;
    long long size;
    long long offset = 0;
};

// Reads the part from the descriptor at our own offset: the descriptor's file position is not
// used, so the same descriptor can serve one attempt after another.
size_t ReadStream(char* buffer, size_t size, size_t count, void* userdata) {
    auto* state = static_cast<StreamState*>(userdata);
    const long long left = state->size - state->offset;
    if (left <= 0) return 0;
    const size_t want = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(size * count)));
    for (;;) {
        const ssize_t n = pread(state->fd, buffer, want, state->offset);
        if (n < 0 && errno == EINTR) continue;
        // A file that shrank under us cannot give the size announced: end the transfer.
        if (n <= 0) return CURL_READFUNC_ABORT;
        state->offset += n;
        return static_cast<size_t>(n);
    }
}

int SeekStream(void* userdata, curl_off_t offset, int origin) {
    auto* state = static_cast<StreamState*>(userdata);
    if (origin != SEEK_SET || offset < 0 || offset > state->size) return CURL_SEEKFUNC_CANTSEEK;
    state->offset = offset;
    return CURL_SEEKFUNC_OK;
}

// Keeps the Retry-After header of the final answer (an interim 100 Continue carries none).
size_t KeepRetryAfter(char* data, size_t size, size_t count, void* userdata) {
    const size_t bytes = size * count;
    auto* value = static_cast<std::string*>(userdata);
    const std::string line(data, bytes);
    static const std::string name = "retry-after:";
    if (line.rfind("HTTP/", 0) == 0) {
        value->clear();  // a new answer begins
    } else if (line.size() > name.size()) {
        std::string head = line.substr(0, name.size());
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head == name) *value = Trim(line.substr(name.size()), " \t\r\n");
    }
    return bytes;
}
}  // namespace

long ParseRetryAfter(const std::string& raw, long long nowEpochSec) {
    const std::string value = Trim(raw, " \t\r\n");
    if (value.empty()) return -1;
    if (value.find_first_not_of("0123456789") == std::string::npos) {
        if (value.size() > 9) return 999999999L;
        return std::stol(value);
    }
    if (!Curl().Loaded()) return -1;
    const time_t when = Curl().getdate(value.c_str(), nullptr);
    if (when == -1) return -1;
    const long long delta = static_cast<long long>(when) - nowEpochSec;
    return delta <= 0 ? 0 : static_cast<long>(std::min<long long>(delta, 999999999LL));
}

PostAnswer PostMultipartFormAnswer(const std::string& url, const std::vector<FormField>& fields,
                                   const FormStream* file, long timeoutMs, const std::atomic<bool>* abort,
                                   const TlsSettings& tls) {
    PostAnswer answer;
    Transfer transfer;
    CURL* curl = transfer.get();
    if (!curl) {
        answer.error = CurlErrorText(CURLE_FAILED_INIT);
        PrintOut("ERROR: post result error\n");
        return answer;
    }
    const std::string unusable = transfer.UseTls(tls);
    if (!unusable.empty()) {
        answer.error = unusable;
        PrintOut("ERROR: post result error\n");
        return answer;
    }
    curl_mime* form = Curl().mime_init(curl);
    for (const FormField& field : fields) {
        curl_mimepart* part = Curl().mime_addpart(form);
        Curl().mime_data(part, field.value.c_str(), CURL_ZERO_TERMINATED);
        Curl().mime_name(part, field.name.c_str());
    }
    StreamState stream{file ? file->fd : -1, file ? file->size : 0};
    if (file) {
        curl_mimepart* part = Curl().mime_addpart(form);
        Curl().mime_type(part, file->contentType.c_str());
        Curl().mime_data_cb(part, static_cast<curl_off_t>(file->size), ReadStream, SeekStream, nullptr, &stream);
        Curl().mime_filename(part, file->filename.c_str());
        Curl().mime_name(part, file->name.c_str());
    }
    CappedBody body;
    std::string retryAfter;
    Curl().easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToString);
    Curl().easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    Curl().easy_setopt(curl, CURLOPT_HEADERFUNCTION, KeepRetryAfter);
    Curl().easy_setopt(curl, CURLOPT_HEADERDATA, &retryAfter);
    Curl().easy_setopt(curl, CURLOPT_MIMEPOST, form);
    Curl().easy_setopt(curl, CURLOPT_URL, url.c_str());
    // A result posted to wherever a redirect points could land anywhere: never followed.
    Curl().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // A server that drips a byte now and then stays above the low-speed limit: only an overall
    // limit ends such a transfer.
    if (timeoutMs > 0) Curl().easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    Curl().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, StopWhenAbortedOrAsked);
    Curl().easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abort));
    const CURLcode rc = Curl().easy_perform(curl);
    if (rc == CURLE_OK) {
        answer.transferred = true;
        answer.body = std::move(body.text);
        Curl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        char* target = nullptr;
        if (answer.status >= 300 && answer.status < 400 &&
            Curl().easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target)
            answer.location = target;
        answer.retryAfterSec = ParseRetryAfter(retryAfter, static_cast<long long>(std::time(nullptr)));
        ReportPostStatus(answer.status, answer.retryAfterSec);
    } else {
        answer.error = body.tooLarge ? TooLargeText() : transfer.FailureText(rc);
        PrintOut("ERROR: post result error\n");
    }
    transfer.Release();
    Curl().mime_free(form);
    return answer;
}
