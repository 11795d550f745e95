// The multipart form that carries a test's result to the server. Posted for real to a small
// loopback server in this process, which checks that every field arrives whole, in order, under
// its own name, whatever bytes the spec file, the result document, the agent name, the browser
// or the screenshots zip hold.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "core/config/AgentConfig.h"
#include "core/server/NetworkUtils.h"
#include "core/server/TandrelIntegration.h"

namespace {

// One form field as it came over the wire: the header lines without the blank line after them, and
// the exact body bytes.
struct Part {
    std::string headers;
    std::string body;
};

// Guards g_lastRequest, which the server thread writes and the fuzzing thread takes.
std::mutex g_mutex;
std::string g_lastRequest;

// Appends what a single recv delivers, at most 64 KiB. False means the peer closed or the read
// failed, and the callers leave their read loops on it.
bool ReadSome(int fd, std::string& into) {
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<size_t>(n));
    return true;
}

// Finds a header by name, ignoring case, and returns an empty string when it is absent. Each
// candidate must follow a CRLF, so the request line is never taken for a header.
std::string HeaderValue(const std::string& head, const std::string& name) {
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (strncasecmp(head.c_str() + at, name.c_str(), name.size()) == 0 && head[at + name.size()] == ':') {
            size_t start = at + name.size() + 1;
            while (head[start] == ' ') ++start;
            // The last header has no CRLF after it, because head was cut before the blank line.
            // The length is then a huge number, which substr limits to the end of the string.
            return head.substr(start, head.find("\r\n", start) - start);
        }
    }
    return {};
}

// One request per connection: headers, the announced body, then "OK".
void Serve(int listener) {
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        // Without it small writes wait for delayed acknowledgements: tens of runs a second, not hundreds.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string request;
        size_t headEnd;
        // The condition assigns headEnd on each pass, so it is still npos when the peer closes too
        // early. The connection is then closed without an answer.
        while ((headEnd = request.find("\r\n\r\n")) == std::string::npos)
            if (!ReadSome(fd, request)) break;
        if (headEnd != std::string::npos) {
            const std::string head = request.substr(0, headEnd);
            // A client that sends this header may hold the body back until the interim reply
            // arrives.
            if (strcasecmp(HeaderValue(head, "Expect").c_str(), "100-continue") == 0) {
                static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
                send(fd, cont, sizeof cont - 1, MSG_NOSIGNAL);
            }
            const size_t length = std::strtoul(HeaderValue(head, "Content-Length").c_str(), nullptr, 10);
            // The 4 is the blank line's CRLF pair: with headEnd at 100 and a length of 50, the
            // request is complete at 154 bytes.
            while (request.size() < headEnd + 4 + length)
                if (!ReadSome(fd, request)) break;
            {
                // The request is stored before "OK" goes out, so the poster finds it in place once
                // it has its answer.
                std::lock_guard<std::mutex> lock(g_mutex);
                g_lastRequest = request;
            }
            static const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
            send(fd, ok, sizeof ok - 1, MSG_NOSIGNAL);
        }
        close(fd);
    }
}

// Binds to loopback with port 0, so the system picks a free port, and getsockname reads it back.
// The socket listens before the thread starts, so an early connection waits in the queue. The
// detached thread runs until the process ends.
int StartServer() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0)
        std::abort();
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread(Serve, listener).detach();
    return ntohs(addr.sin_port);
}

// Cuts a multipart body into its parts, in order. A missing boundary, a part without a blank line
// or a body that ends before the closing delimiter aborts.
std::vector<Part> SplitParts(const std::string& request) {
    const size_t headEnd = request.find("\r\n\r\n");
    const std::string head = request.substr(0, headEnd);
    const std::string type = HeaderValue(head, "Content-Type");
    const size_t b = type.find("boundary=");
    if (b == std::string::npos) std::abort();
    // 9 is the length of "boundary=": a boundary of abc gives the delimiter CRLF, two dashes, abc.
    const std::string delimiter = "\r\n--" + type.substr(b + 9);
    // The body starts with the delimiter minus its leading CRLF; adding one makes every part alike.
    const std::string body = "\r\n" + request.substr(headEnd + 4);
    std::vector<Part> parts;
    size_t at = body.find(delimiter);
    while (at != std::string::npos) {
        const size_t afterDelimiter = at + delimiter.size();
        // Two dashes right after the delimiter mark the end of the form.
        if (body.compare(afterDelimiter, 2, "--") == 0) break;
        // Steps over the CRLF that ends the delimiter's line.
        const size_t partStart = afterDelimiter + 2;
        const size_t next = body.find(delimiter, partStart);
        if (next == std::string::npos) std::abort();
        const std::string part = body.substr(partStart, next - partStart);
        const size_t split = part.find("\r\n\r\n");
        if (split == std::string::npos) std::abort();
        parts.push_back({part.substr(0, split), part.substr(split + 4)});
        at = next;
    }
    return parts;
}

void ExpectPart(const Part& part, const std::string& name, const std::string& value) {
    if (part.headers.find("name=\"" + name + "\"") == std::string::npos) std::abort();
    if (part.body != value) std::abort();
}

// Text fields are expected to arrive cut at their first zero byte; without one, find returns npos
// and the whole string is kept.
std::string UpToZero(const std::string& s) { return s.substr(0, s.find('\0')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInitialise();
    // Started by the first run and shared by all later ones.
    static const int port = StartServer();
    FuzzedDataProvider input(data, size);
    AgentSettings settings;
    settings.url = "http://127.0.0.1:" + std::to_string(port);
    // The order of the Consume calls decides which input bytes feed which field; changing it
    // changes what saved inputs mean.
    const int buildId = input.ConsumeIntegral<int>();
    const int specId = input.ConsumeIntegral<int>();
    const std::string specFile = input.ConsumeRandomLengthString(256);
    settings.name = input.ConsumeRandomLengthString(64);
    settings.browser = input.ConsumeRandomLengthString(32);
    // Kept apart from the bytes, so an empty zip is still written, posted and expected as a sixth
    // part.
    const bool withZip = input.ConsumeBool();
    const std::string zipBytes = withZip ? input.ConsumeRandomLengthString(4096) : std::string();
    const std::string resultXml = input.ConsumeRemainingBytesAsString();
    std::string zipPath;
    if (withZip)
        zipPath = WriteScratchFile("screenshots.zip", reinterpret_cast<const uint8_t*>(zipBytes.data()),
                                   zipBytes.size());

    const std::string response = PostTestResult(settings, buildId, specId, specFile, resultXml, zipPath);
    if (response != "OK") std::abort();

    std::string request;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Swapping leaves the global empty, so an old request cannot pass for the next one; an
        // empty request makes SplitParts abort.
        request.swap(g_lastRequest);
    }
    const std::vector<Part> parts = SplitParts(request);
    if (parts.size() != (withZip ? 6u : 5u)) std::abort();
    ExpectPart(parts[0], "spec_id", std::to_string(specId));
    ExpectPart(parts[1], "spec_file", UpToZero(specFile));
    ExpectPart(parts[2], "result_xml", UpToZero(resultXml));
    ExpectPart(parts[3], "ip_address", UpToZero(settings.name));
    ExpectPart(parts[4], "browser", UpToZero(settings.browser));
    if (withZip) {
        ExpectPart(parts[5], "screenshot_zip", zipBytes);
        if (parts[5].headers.find("filename=\"screenshots.zip\"") == std::string::npos) std::abort();
    }
    return 0;
}
