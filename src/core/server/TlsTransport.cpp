/*
 * Checks the configured certificate files, puts them on a libcurl handle, and turns a failed
 * transfer into one line of text. ApplyTlsSettings and TraceTlsHandshake both belong before the
 * transfer: the first stops at a file problem, the second installs the callback that notes a
 * certificate request while the handshake runs. After a failure, the DescribeTlsFailure that takes
 * a handle collects the verification result and HTTP status and passes them to the other overload,
 * which decides from plain values. An empty string means that there is nothing to report.
 */
#include "core/server/CurlLibrary.h"
#include "core/server/TlsTransport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// OpenSSL's verification results that are about time, not about who signed the certificate.
constexpr long kCertNotYetValid = 9;
constexpr long kCertHasExpired = 10;

// Returns an empty string when the path can be read. The `what` text only names the file's role in
// the message.
std::string ReadProblem(const std::string& path, const char* what) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::string("TLS: cannot read the ") + what + " " + path + ": " + std::strerror(errno);
    // access() also succeeds on a readable folder, so folders have to be caught before it.
    if (S_ISDIR(st.st_mode))
        return std::string("TLS: cannot read the ") + what + " " + path + ": it is a folder";
    if (access(path.c_str(), R_OK) != 0)
        return std::string("TLS: cannot read the ") + what + " " + path + ": " + std::strerror(errno);
    return std::string();
}

bool Mentions(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// Alerts a server sends when it does not accept the client's certificate (or its absence).
bool ClientCertificateRefused(const std::string& detail) {
    // These are matched as case-sensitive parts of the library's error text, so they must keep its
    // exact lower-case wording.
    static const char* alerts[] = {"alert certificate required",    "alert unknown ca",
                                   "alert bad certificate",         "alert certificate unknown",
                                   "alert certificate expired",     "alert certificate revoked",
                                   "alert unsupported certificate", "alert access denied"};
    for (const char* alert : alerts)
        if (Mentions(detail, alert)) return true;
    return false;
}

// libcurl passes data without a terminating zero, so the string is built from its size. The
// callback has to return 0.
int WatchHandshake(CURL*, curl_infotype type, char* data, size_t size, void* userdata) {
    // The library's handshake trace: "TLSv1.3 (IN), TLS handshake, Request CERT (13):".
    if (type == CURLINFO_TEXT && std::string(data, size).find("Request CERT") != std::string::npos)
        static_cast<TlsHandshakeTrace*>(userdata)->certificateRequested = true;
    return 0;
}

}  // namespace

void TraceTlsHandshake(CURL* curl, TlsHandshakeTrace* trace) {
    Curl().easy_setopt(curl, CURLOPT_DEBUGFUNCTION, WatchHandshake);
    Curl().easy_setopt(curl, CURLOPT_DEBUGDATA, trace);
    // libcurl calls the debug function only while verbose is on. The function is set first, so the
    // trace goes to it and not to stderr.
    Curl().easy_setopt(curl, CURLOPT_VERBOSE, 1L);
}

std::string TlsFilesProblem(const TlsSettings& tls) {
    if (!tls.ca_file.empty()) {
        std::string problem = ReadProblem(tls.ca_file, "CA file");
        if (!problem.empty()) return problem;
    }
    // ApplyTlsSettings sets the key only along with a certificate, so a lone key would be ignored
    // silently if it were not reported here.
    if (!tls.client_key.empty() && tls.client_cert.empty())
        return "TLS: the client key " + tls.client_key +
               " is set but no client certificate (<master><client_cert>)";
    if (!tls.client_cert.empty()) {
        std::string problem = ReadProblem(tls.client_cert, "client certificate");
        if (!problem.empty()) return problem;
    }
    if (!tls.client_key.empty()) return ReadProblem(tls.client_key, "client key");
    return std::string();
}

std::string ApplyTlsSettings(CURL* curl, const TlsSettings& tls) {
    // This runs before any option is set, so a handle whose files have a problem is left as it
    // was.
    std::string problem = TlsFilesProblem(tls);
    if (!problem.empty()) return problem;
    // Verification stays on whatever is configured; these only say whom to trust and who we are.
    Curl().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 makes libcurl require that the certificate names the host being contacted.
    Curl().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!tls.ca_file.empty()) {
        // libcurl copies string options, so tls need not outlive this call.
        Curl().easy_setopt(curl, CURLOPT_CAINFO, tls.ca_file.c_str());
        // Only the configured CA: a certificate from any public CA must not pass for the private server.
        Curl().easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    if (!tls.client_cert.empty()) {
        Curl().easy_setopt(curl, CURLOPT_SSLCERT, tls.client_cert.c_str());
        Curl().easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
        // Without a separate key nothing is set here, and libcurl looks for the key in the
        // certificate's own PEM file.
        if (!tls.client_key.empty()) {
            Curl().easy_setopt(curl, CURLOPT_SSLKEY, tls.client_key.c_str());
            Curl().easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
        }
    }
    return std::string();
}

std::string DescribeTlsFailure(CURLcode code, long verifyResult, const std::string& rawDetail,
                               const TlsHandshakeTrace& trace, const TlsSettings& tls) {
    // The fallback text is for display only. The decisions below look at rawDetail, so they rest
    // on what the library reported for this transfer.
    const std::string detail =
        " (" + (rawDetail.empty() ? std::string(CurlErrorText(code)) : rawDetail) + ")";
    switch (code) {
        case CURLE_SSL_CACERT_BADFILE:
            if (!tls.ca_file.empty()) return "TLS: cannot use the CA file " + tls.ca_file + detail;
            return "TLS: cannot load the system's CA store" + detail;
        case CURLE_PEER_FAILED_VERIFICATION:
            // The order matters: 0 means that the chain verified, so the name is at fault; 9 and
            // 10 are about dates; anything else is put down to the signer, with the text depending
            // on whether a CA file is configured.
            if (verifyResult == 0)
                return "TLS: the server's certificate does not name the host in the URL" + detail;
            if (verifyResult == kCertNotYetValid || verifyResult == kCertHasExpired)
                return "TLS: the server's certificate is outside its validity dates" + detail;
            if (!tls.ca_file.empty())
                return "TLS: the server's certificate is not signed by the CA in " + tls.ca_file + detail;
            return "TLS: the server's certificate is not signed by a CA in the system's store" + detail;
        case CURLE_SSL_CERTPROBLEM:
            // One code covers both certificate and key problems, so the detail has to mention the
            // private key before the key file is named.
            if (!tls.client_key.empty() && Mentions(rawDetail, "private key"))
                return "TLS: cannot use the client key " + tls.client_key + detail;
            if (!tls.client_cert.empty())
                return "TLS: cannot use the client certificate " + tls.client_cert + detail;
            return "TLS: client certificate problem" + detail;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            // With TLS 1.3 the server refuses a client certificate after the client has finished its
            // part of the handshake, so the refusal arrives as a failed read or write, often before
            // its alert can be read: the server's request for a certificate is then what tells.
            if (ClientCertificateRefused(rawDetail) || trace.certificateRequested) {
                // The same evidence has two readings: with no certificate configured the server
                // wanted one, otherwise it turned down the one configured.
                if (tls.client_cert.empty())
                    return "TLS: the server requires a client certificate and none is configured "
                           "(<master><client_cert>)" +
                           detail;
                return "TLS: the server refused the client certificate " + tls.client_cert + detail;
            }
            if (code == CURLE_SSL_CONNECT_ERROR) return "TLS: the handshake with the server failed" + detail;
            // A send or receive error with no sign of a certificate dispute is an ordinary network
            // failure, so no TLS line is given for it.
            return std::string();
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return "TLS: " + std::string(CurlErrorText(code)) + detail;
        default:
            return std::string();
    }
}

std::string DescribeTlsFailure(CURL* curl, CURLcode code, const char* errorBuffer,
                               const TlsHandshakeTrace& trace, const TlsSettings& tls) {
    // -1 stands for "not known". Starting from 0 would read as a verified chain and blame the host
    // name when there is no handle to ask.
    long verifyResult = -1;
    long status = 0;
    if (curl) {
        Curl().easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
        Curl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    }
    // Once the server has begun to answer, a broken connection is no verdict on the certificate.
    TlsHandshakeTrace seen = trace;
    // For example, if the server asked for a certificate, answered 200 and then dropped the
    // connection, the receive error would otherwise be reported as a refused certificate. The flag
    // is cleared in a copy, so the caller's trace stays as recorded. Alert texts in the error
    // buffer still count.
    if (status != 0) seen.certificateRequested = false;
    return DescribeTlsFailure(code, verifyResult, errorBuffer ? std::string(errorBuffer) : std::string(),
                              seen, tls);
}
