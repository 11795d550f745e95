// The build server's private TLS: which URLs get it, which files are usable, and the one line a
// certificate failure becomes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/server/ServerOrigin.h"
#include "core/server/TlsTransport.h"
#include "support/TestSupport.h"

using testsupport::TempDir;
using testsupport::WriteFile;

// Two URLs count as the same server when these strings are equal, so each spelling has to be
// brought to one form: scheme and host in lower case, port always written out, user, path, query
// and fragment dropped. For example, port 08443 becomes 8443 and a plain https URL gets 443.
TEST(ServerOrigin, SchemeHostAndPortWithDefaultPorts) {
    struct Row {
        const char* url;
        // Empty when the URL has no usable origin: another scheme, no scheme, no host, or a port
        // that is not a number.
        const char* want;
    };
    const Row rows[] = {
        {"https://CI.Example/parallel/building?x=1", "https://ci.example:443"},
        {"https://ci.example:443", "https://ci.example:443"},
        {"http://ci.example", "http://ci.example:80"},
        {"HTTPS://user:pw@ci.example:8443/", "https://ci.example:8443"},
        {"https://ci.example:08443#frag", "https://ci.example:8443"},
        {"https://[::1]:8443/api", "https://[::1]:8443"},
        {"  https://127.0.0.1:5000  ", "https://127.0.0.1:5000"},
        {"ftp://ci.example", ""},
        {"ci.example:8443", ""},
        {"https://:8443/", ""},
        {"https://ci.example:84x3/", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(UrlOrigin(row.url), row.want) << row.url;
}

TEST(ServerOrigin, PrivateTlsOnlyForTheBuildServersOrigin) {
    // The fields are the CA file, the client certificate and the client key, in that order. The
    // files need not exist, as this test only compares settings.
    const TlsSettings tls{"/ca.pem", "/me.pem", "/me.key"};
    // The path is there on purpose: it must play no part in the comparison, since downloads and
    // API calls lie outside it.
    const std::string server = "https://ci.example:8443/tandrel";
    struct Row {
        const char* url;
        bool gets;
    };
    // Scheme, host and port must all agree. The host has to match as a whole: ci.example.evil
    // begins with the server's name and still gets nothing.
    const Row rows[] = {
        {"https://ci.example:8443/api/version", true},
        {"https://CI.EXAMPLE:8443/downloads/agent.deb", true},
        {"https://ci.example/api/version", false},      // another port
        {"http://ci.example:8443/api/version", false},  // another scheme
        {"https://updates.example:8443/api/version", false},
        {"https://ci.example.evil:8443/", false},
        {"", false},
    };
    // A false row only shows that the result differs from the full settings; the check after the
    // loop shows that it is really empty and not just partly filled.
    for (const Row& row : rows) EXPECT_EQ(TlsForUrl(tls, server, row.url) == tls, row.gets) << row.url;
    EXPECT_TRUE(TlsForUrl(tls, server, "https://updates.example/").Empty());
    // A server URL that is no URL vouches for nothing, not even for itself.
    EXPECT_TRUE(TlsForUrl(tls, "not a url", "not a url").Empty());
}

TEST(TlsFiles, EachUnusableFileIsNamedBeforeAnyConnection) {
    TempDir dir;
    const std::string ca = dir / "ca.pem";
    const std::string cert = dir / "me.pem";
    const std::string key = dir / "me.key";
    // One letter is enough, because this check looks at whether a file can be read and not at
    // whether it holds a certificate. Bad contents show up later, as a failure that
    // DescribeTlsFailure words.
    WriteFile(ca, "x");
    WriteFile(cert, "x");
    WriteFile(key, "x");
    // Only the path is formed; nothing is written there.
    const std::string missing = dir / "gone.pem";
    struct Row {
        const char* name;
        TlsSettings tls;
        std::string want;
    };
    // Empty fields are skipped, and a certificate without a key is accepted because one PEM file
    // can hold both. A key alone is a problem, since there is nothing it belongs to. The folder
    // has a row of its own because Linux lets a folder be opened for reading, so a successful open
    // does not prove that there is a file.
    const Row rows[] = {
        {"nothing configured", {}, ""},
        {"all readable", {ca, cert, key}, ""},
        {"certificate holding its key", {"", cert, ""}, ""},
        {"missing CA",
         {missing, cert, key},
         "TLS: cannot read the CA file " + missing + ": No such file or directory"},
        {"CA is a folder",
         {dir.path(), "", ""},
         "TLS: cannot read the CA file " + dir.path() + ": it is a folder"},
        {"missing certificate",
         {ca, missing, key},
         "TLS: cannot read the client certificate " + missing + ": No such file or directory"},
        {"missing key",
         {ca, cert, missing},
         "TLS: cannot read the client key " + missing + ": No such file or directory"},
        {"key without certificate",
         {ca, "", key},
         "TLS: the client key " + key + " is set but no client certificate (<master><client_cert>)"},
    };
    for (const Row& row : rows) EXPECT_EQ(TlsFilesProblem(row.tls), row.want) << row.name;
}

TEST(TlsFailure, OneLineNamingTheFileAndWhatFailed) {
    // With no CA file configured, the message blames the system's store instead of naming a path.
    const TlsSettings none;
    const TlsSettings ca{"/etc/agent/ca.pem", "", ""};
    const TlsSettings client{"/etc/agent/ca.pem", "/etc/agent/me.pem", "/etc/agent/me.key"};
    const std::string chain = "SSL certificate problem: unable to get local issuer certificate";
    struct Row {
        const char* name;
        CURLcode code;
        // OpenSSL's verify result. It splits one curl code into several messages: 20 goes with a
        // missing issuer, 10 with an expired certificate, and 0 means the chain itself was
        // accepted, which leaves the host name as the reason.
        long verify;
        // Ends up in parentheses after the message, with curl's own text for the code in its place
        // when it is empty. It also takes part in the choice: both CURLE_SSL_CERTPROBLEM rows use
        // the same code and settings, and only the text tells the key from the certificate.
        std::string detail;
        TlsSettings tls;
        std::string want;
        // Whether the server asked for a client certificate during the handshake. "Connection
        // reset by peer" with CURLE_RECV_ERROR is reported as a refused certificate when this is
        // set, and gives an empty string when it is not. Whether a certificate is configured then
        // decides between "requires" and "refused".
        bool certificateRequested = false;
    };
    const Row rows[] = {
        {"wrong CA", CURLE_PEER_FAILED_VERIFICATION, 20, chain, ca,
         "TLS: the server's certificate is not signed by the CA in /etc/agent/ca.pem (" + chain + ")"},
        {"private server, system store", CURLE_PEER_FAILED_VERIFICATION, 20, chain, none,
         "TLS: the server's certificate is not signed by a CA in the system's store (" + chain + ")"},
        {"host name", CURLE_PEER_FAILED_VERIFICATION, 0, "no alternative certificate subject name matches",
         ca,
         "TLS: the server's certificate does not name the host in the URL (no alternative certificate "
         "subject "
         "name matches)"},
        {"expired", CURLE_PEER_FAILED_VERIFICATION, 10, "certificate has expired", ca,
         "TLS: the server's certificate is outside its validity dates (certificate has expired)"},
        {"CA file not PEM", CURLE_SSL_CACERT_BADFILE, -1, "error setting certificate file: /etc/agent/ca.pem",
         ca,
         "TLS: cannot use the CA file /etc/agent/ca.pem (error setting certificate file: /etc/agent/ca.pem)"},
        {"certificate not PEM", CURLE_SSL_CERTPROBLEM, -1, "could not load PEM client certificate", client,
         "TLS: cannot use the client certificate /etc/agent/me.pem (could not load PEM client certificate)"},
        {"key does not fit", CURLE_SSL_CERTPROBLEM, -1, "unable to set private key file: '/etc/agent/me.key'",
         client,
         "TLS: cannot use the client key /etc/agent/me.key (unable to set private key file: "
         "'/etc/agent/me.key')"},
        {"no client certificate, TLS 1.3", CURLE_RECV_ERROR, 0,
         "error:0A00045C:SSL routines::tlsv13 alert certificate required", ca,
         "TLS: the server requires a client certificate and none is configured (<master><client_cert>) "
         "(error:0A00045C:SSL routines::tlsv13 alert certificate required)"},
        {"client certificate refused", CURLE_SSL_CONNECT_ERROR, 0, "tlsv1 alert unknown ca", client,
         "TLS: the server refused the client certificate /etc/agent/me.pem (tlsv1 alert unknown ca)"},
        {"plain HTTP on the TLS port", CURLE_SSL_CONNECT_ERROR, 0, "wrong version number", ca,
         "TLS: the handshake with the server failed (wrong version number)"},
        {"empty detail: the code's text", CURLE_PEER_FAILED_VERIFICATION, 20, "", ca,
         "TLS: the server's certificate is not signed by the CA in /etc/agent/ca.pem (" +
             std::string(curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)) + ")"},
        // The server closed the connection on its alert before the agent could read it.
        {"no client certificate, alert not read", CURLE_SEND_ERROR, 0,
         "SSL_write() returned SYSCALL, errno = 32", ca,
         "TLS: the server requires a client certificate and none is configured (<master><client_cert>) "
         "(SSL_write() returned SYSCALL, errno = 32)",
         true},
        {"client certificate refused, alert not read", CURLE_RECV_ERROR, 0, "Connection reset by peer",
         client,
         "TLS: the server refused the client certificate /etc/agent/me.pem (Connection reset by peer)", true},
        // Not about TLS: the callers keep the library's short text (matched exactly elsewhere).
        {"refused connection", CURLE_COULDNT_CONNECT, -1, "Failed to connect to 127.0.0.1 port 9", ca, ""},
        {"reset while reading", CURLE_RECV_ERROR, 0, "Connection reset by peer", ca, ""},
    };
    // An empty result is an answer too: it tells the caller that the failure is not about TLS.
    for (const Row& row : rows)
        EXPECT_EQ(DescribeTlsFailure(row.code, row.verify, row.detail,
                                     TlsHandshakeTrace{row.certificateRequested}, row.tls),
                  row.want)
            << row.name;
}
