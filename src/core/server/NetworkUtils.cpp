#include "core/server/NetworkUtils.h"

#include <curl/curl.h>
#include <wx/log.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "core/log/Console.h"
#include "core/log/LogText.h"
#include "core/server/TransferAbort.h"

namespace {

std::atomic<long> g_connectTimeoutSec{30};
std::atomic<long> g_lowSpeedTimeSec{120};

// curl_easy_init would run the global initialisation itself, but not thread-safely; the
// first requests may come from two worker threads at once.
void EnsureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets a quitting agent end transfers that its worker threads are blocked in.
int StopWhenAborted(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return TransfersAborted() ? 1 : 0;
}

// Owns one easy handle with the settings every request shares.
class Transfer {
  public:
    Transfer() {
        EnsureCurlInitialised();
        m_curl = curl_easy_init();
        if (!m_curl) return;
        // Worker threads must not get the library's SIGALRM-based resolver time-outs.
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        // Without these a server that accepts and then goes silent holds the caller forever.
        // A low-speed limit rather than a total time-out, so a slow but moving download ends.
        curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, g_connectTimeoutSec.load());
        curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_TIME, g_lowSpeedTimeSec.load());
        curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, StopWhenAborted);
    }
    ~Transfer() { Release(); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void Release() {
        if (m_curl) curl_easy_cleanup(m_curl);
        m_curl = nullptr;
    }

    CURL* get() const { return m_curl; }
    explicit operator bool() const { return m_curl != nullptr; }

  private:
    CURL* m_curl = nullptr;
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

}  // namespace

void SetTransferStallLimits(long connectTimeoutSec, long lowSpeedTimeSec) {
    g_connectTimeoutSec = connectTimeoutSec;
    g_lowSpeedTimeSec = lowSpeedTimeSec;
}

std::string GetUrlContentUsingCurl(const std::string& url) {
    CappedBody body;
    Transfer transfer;
    if (!transfer) return body.text;
    CURL* curl = transfer.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToString);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        const std::string error = body.tooLarge ? TooLargeText() : curl_easy_strerror(rc);
        LogMessage("curl failed: " + error);
        PrintOut("curl failed " + error + "\n");
    }
    return body.text;
}

HttpResult HttpGet(const std::string& url) {
    HttpResult result;
    CappedBody body;
    Transfer transfer;
    if (!transfer) return result;
    CURL* curl = transfer.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToString);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
        result.ok = true;
        result.text = std::move(body.text);
    } else {
        result.text = body.tooLarge ? TooLargeText() : curl_easy_strerror(rc);
        PrintOut("curl failed |" + CutForLog(url) + "|" + result.text + "\n");
    }
    return result;
}

std::string PostMultipartForm(const std::string& url, const std::vector<FormField>& fields,
                              const FormFile* file) {
    CappedBody response;
    Transfer transfer;
    CURL* curl = transfer.get();
    CURLcode rc = CURLE_FAILED_INIT;
    if (curl) {
        curl_mime* form = curl_mime_init(curl);
        for (const FormField& field : fields) {
            curl_mimepart* part = curl_mime_addpart(form);
            curl_mime_data(part, field.value.c_str(), CURL_ZERO_TERMINATED);
            curl_mime_name(part, field.name.c_str());
        }
        if (file) {
            // curl_mime_filedata also sets the part's filename to the path's base name.
            curl_mimepart* part = curl_mime_addpart(form);
            curl_mime_type(part, file->contentType.c_str());
            curl_mime_filedata(part, file->path.c_str());
            curl_mime_name(part, file->name.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToString);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        rc = curl_easy_perform(curl);
        // The handle reads the form until it is cleaned up, so the form goes last.
        transfer.Release();
        curl_mime_free(form);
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
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, sink);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ReportDownloadProgress);
    curl_easy_perform(curl);
    transfer.Release();
    std::fclose(out);
    PrintOut("Download OK\n");
}

namespace {
int StopWhenAbortedOrAsked(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* abort = static_cast<const std::atomic<bool>*>(userdata);
    return (TransfersAborted() || (abort && abort->load())) ? 1 : 0;
}
}  // namespace

PostAnswer PostMultipartFormAnswer(const std::string& url, const std::vector<FormField>& fields,
                                   const FormBlob* blob, long timeoutMs, const std::atomic<bool>* abort) {
    PostAnswer answer;
    Transfer transfer;
    CURL* curl = transfer.get();
    if (!curl) {
        answer.error = curl_easy_strerror(CURLE_FAILED_INIT);
        PrintOut("ERROR: post result error\n");
        return answer;
    }
    curl_mime* form = curl_mime_init(curl);
    for (const FormField& field : fields) {
        curl_mimepart* part = curl_mime_addpart(form);
        curl_mime_data(part, field.value.c_str(), CURL_ZERO_TERMINATED);
        curl_mime_name(part, field.name.c_str());
    }
    if (blob) {
        curl_mimepart* part = curl_mime_addpart(form);
        curl_mime_type(part, blob->contentType.c_str());
        curl_mime_data(part, blob->data.data(), blob->data.size());
        curl_mime_filename(part, blob->filename.c_str());
        curl_mime_name(part, blob->name.c_str());
    }
    CappedBody body;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToString);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // A server that drips a byte now and then stays above the low-speed limit: only an overall
    // limit ends such a transfer.
    if (timeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, StopWhenAbortedOrAsked);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abort));
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
        answer.transferred = true;
        answer.body = std::move(body.text);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    } else {
        answer.error = body.tooLarge ? TooLargeText() : curl_easy_strerror(rc);
        PrintOut("ERROR: post result error\n");
    }
    transfer.Release();
    curl_mime_free(form);
    return answer;
}
