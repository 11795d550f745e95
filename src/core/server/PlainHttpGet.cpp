/*
 * Performs one HTTP/1.1 GET straight over a socket: the URL is split, the host looked up, a
 * connection made, the request sent and the answer decoded into an HttpResult. PlainHttpGetTakes
 * says beforehand whether a URL and the environment suit this path. One Clocks object, started
 * before the lookup, is shared by all stages, which wait in short slices so that an abort, the
 * deadline or a stall can end them. Failures travel upwards as pointers to constant texts, and
 * PlainHttpGet turns them into the result's text. Bytes received beyond what one step needs stay
 * in the Exchange's buffer for the next step.
 */
#include "core/server/PlainHttpGet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/server/TransferAbort.h"
#include "core/text/Trim.h"

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's texts (curl_easy_strerror) for the outcomes met here.
constexpr const char* kResolveFailed = "Couldn't resolve host name";
constexpr const char* kConnectFailed = "Couldn't connect to server";
constexpr const char* kTimedOut = "Timeout was reached";
constexpr const char* kAborted = "Operation was aborted by an application callback";
constexpr const char* kGotNothing = "Server returned nothing (no headers, no data)";
// Given when an answer starts with "HTTP/" but its head is malformed or too long; an answer that
// starts with anything else gets kNotHttp.
constexpr const char* kWeirdReply = "Weird server reply";
constexpr const char* kNotHttp = "Unsupported protocol";
constexpr const char* kReceiveFailed = "Failure when receiving data from the peer";
constexpr const char* kSendFailed = "Failed sending data to the peer";
constexpr const char* kPartial = "Transferred a partial file";

// How long a wait goes before it looks at the abort flag and the clock again.
constexpr int kSliceMs = 100;
// libcurl's own limit on an answer's header block.
constexpr size_t kMaxHeaderBytes = 100 * 1024;

struct Target {
    std::string host;        // without brackets
    std::string port;        // digits
    std::string hostHeader;  // as the Host header gives it
    std::string path;        // path and query, starting with '/'
};

// False for empty text, so callers need no separate check for a missing port, status code or
// length.
bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Fills target only when the whole URL is acceptable; on false it is left untouched.
// PlainHttpGetTakes uses the same parser as PlainHttpGet, so the two cannot disagree about a URL.
bool ParseTarget(const std::string& url, Target& target) {
    constexpr size_t kSchemeLength = 7;  // "http://"
    if (url.size() <= kSchemeLength || strncasecmp(url.c_str(), "http://", kSchemeLength) != 0) return false;
    // Host and path are later pasted into the request as they stand, so a space or line break here
    // would split the request line or add header lines. Non-ASCII bytes are refused too, as
    // nothing here encodes them.
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f) return false;
    const size_t authorityEnd = url.find_first_of("/?#", kSchemeLength);
    const std::string authority =
        url.substr(kSchemeLength, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - kSchemeLength);
    // A URL with user information is refused because the request built here carries no
    // credentials.
    if (authority.empty() || authority.find('@') != std::string::npos) return false;
    std::string host;
    std::string port;
    bool hasPort = false;
    // An IPv6 address contains colons itself, so the brackets are matched first and only a colon
    // right after the closing one starts a port.
    if (authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            hasPort = true;
            port = rest.substr(1);
        }
    } else {
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            hasPort = true;
            port = authority.substr(colon + 1);
        }
    }
    if (host.empty()) return false;
    // A colon with nothing after it is refused, not taken as port 80. The length test comes before
    // atol, which therefore sees at most five digits and cannot overflow.
    if (hasPort && (!AllDigits(port) || port.size() > 5 || std::atol(port.c_str()) < 1 ||
                    std::atol(port.c_str()) > 65535))
        return false;
    target.host = host;
    target.port = hasPort ? port : "80";
    target.hostHeader = authority;
    std::string path = authorityEnd == std::string::npos ? std::string() : url.substr(authorityEnd);
    path = path.substr(0, path.find('#'));
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    target.path = path;
    return true;
}

bool ProxyConfigured() {
    // The variables libcurl reads for an http:// URL (it ignores HTTP_PROXY on purpose).
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as no proxy.
        if (value && *value) return true;
    }
    return false;
}

// Why a wait ended early, or nullptr when it may go on.
class Clocks {
  public:
    // Keeps a reference to the limits, which must outlive this object. Both clocks start here, so
    // the time spent on the lookup counts towards the connection limit and the deadline.
    explicit Clocks(const PlainGetLimits& limits) : m_start(Clock::now()), m_limits(limits) {}

    // The abort flag is looked at first, so it wins over a time-out reached in the same slice. The
    // deadline applies in both phases; the connection limit counts from the start, the stall limit
    // from the last progress. Only deadlineMs can be switched off with 0: a zero in either of the
    // others expires at once.
    const char* Expired(bool connecting) const {
        if (TransfersAborted()) return kAborted;
        const auto now = Clock::now();
        if (m_limits.deadlineMs > 0 && now - m_start >= std::chrono::milliseconds(m_limits.deadlineMs)) return kTimedOut;
        if (connecting && now - m_start >= std::chrono::milliseconds(m_limits.connectTimeoutMs)) return kTimedOut;
        if (!connecting && now - m_lastByte >= std::chrono::milliseconds(m_limits.stallMs)) return kTimedOut;
        return nullptr;
    }
    void SawProgress() { m_lastByte = Clock::now(); }
    // When connecting must be done: the connection limit, or the whole transfer's if sooner.
    Clock::time_point ConnectEnd() const {
        // With a connection limit of 30000 ms and a deadline of 10000 ms, connecting must be done
        // 10 s after the start; with no deadline, after 30 s.
        Clock::time_point end = m_start + std::chrono::milliseconds(m_limits.connectTimeoutMs);
        if (m_limits.deadlineMs > 0) end = std::min(end, m_start + std::chrono::milliseconds(m_limits.deadlineMs));
        return end;
    }

  private:
    Clock::time_point m_start;
    Clock::time_point m_lastByte = Clock::now();
    const PlainGetLimits& m_limits;
};

// A name lookup that can be given up: the system's resolver cannot be interrupted, so it runs on
// a thread of its own that owns its share of the state and ends on its own, like libcurl's
// threaded resolver. Numeric addresses need no thread.
class Lookup {
  public:
    // The addresses, or nullptr with *failure set (resolve failure, time-out or abort).
    static std::shared_ptr<addrinfo> Resolve(const Target& target, const Clocks& clocks, const char** failure) {
        // AI_NUMERICHOST makes getaddrinfo fail at once for anything but a literal address instead
        // of asking a name server, so this call can run on the caller's thread.
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* numeric = nullptr;
        if (getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &numeric) == 0)
            return std::shared_ptr<addrinfo>(numeric, freeaddrinfo);

        auto state = std::make_shared<State>();
        // The state takes its own copies of host and port, because the detached thread may still
        // be reading them after Resolve has given up and the caller's target is gone.
        state->host = target.host;
        state->port = target.port;
        try {
            // The lambda holds the shared pointer by value. After a time-out the thread's share
            // keeps the state alive, and a late result is freed when that share goes.
            std::thread([state] { state->Run(); }).detach();
        } catch (const std::system_error&) {
            *failure = kResolveFailed;
            return nullptr;
        }
        std::unique_lock<std::mutex> lock(state->mutex);
        // The flag is tested under the lock before any wait, so a lookup that finishes before this
        // point is not missed. The notification ends a wait early; the slice only bounds how late
        // an abort or time-out is noticed.
        while (!state->done) {
            if (const char* expired = clocks.Expired(true)) {
                *failure = expired;
                return nullptr;
            }
            state->changed.wait_for(lock, std::chrono::milliseconds(kSliceMs));
        }
        if (!state->result) *failure = kResolveFailed;
        return std::move(state->result);
    }

  private:
    // Shared by the waiting caller and the lookup thread. The mutex guards done and result; host
    // and port are written before the thread starts and only read afterwards.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        std::shared_ptr<addrinfo> result;
        std::string host;
        std::string port;

        void Run() {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_NUMERICSERV;
            addrinfo* found = nullptr;
            // The slow call runs before the lock is taken. Were the mutex held here, the caller's
            // wait_for could not take it back after a slice, and neither a time-out nor an abort
            // would get through until the resolver returned.
            const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
            std::lock_guard<std::mutex> lock(mutex);
            if (rc == 0) result = std::shared_ptr<addrinfo>(found, freeaddrinfo);
            done = true;
            changed.notify_all();
        }
    };
};

// Owns one non-blocking descriptor and closes it on destruction, which covers the early returns in
// Connect, SendAll and Receive. It cannot be copied, as two owners would close the same descriptor
// twice.
class Socket {
  public:
    Socket() = default;
    ~Socket() {
        if (m_fd >= 0) close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Connects to the first address that answers; nullptr on success, else the failure. An
    // address that neither answers nor refuses gets its share of the time left (the last one all
    // of it): a silent first address, such as an IPv6 route that drops packets, must not use up
    // the time the next one needs.
    const char* Connect(const addrinfo* addresses, const Clocks& clocks) {
        // Counts the addresses still to try, the current one included, so it is at least 1 inside
        // the loop below and the division is defined.
        long left = 0;
        for (const addrinfo* address = addresses; address; address = address->ai_next) ++left;
        for (const addrinfo* address = addresses; address; address = address->ai_next, --left) {
            // The share is worked out afresh for each address. With 30 s left and three addresses
            // the first gets 10 s; if it refuses at once, the second gets about 15 s.
            const Clock::time_point giveUp = Clock::now() + (clocks.ConnectEnd() - Clock::now()) / left;
            // Non-blocking mode lets connect, send and recv return at once, so that waiting
            // happens in poll, a slice at a time. SOCK_CLOEXEC keeps the descriptor out of
            // programs the process starts.
            m_fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
            if (m_fd < 0) continue;
            if (connect(m_fd, address->ai_addr, address->ai_addrlen) == 0) return nullptr;
            if (errno == EINPROGRESS) {
                for (;;) {
                    if (const char* expired = clocks.Expired(true)) return expired;
                    // The last address has no share to respect and runs until Expired ends it, so
                    // a silent one is reported as a time-out, not as a failed connection.
                    if (left > 1 && Clock::now() >= giveUp) break;
                    pollfd waiting{m_fd, POLLOUT, 0};
                    const int ready = poll(&waiting, 1, kSliceMs);
                    if (ready < 0 && errno != EINTR) break;
                    // Nothing happened in this slice, or a signal cut it short; go round to look
                    // at the clocks again.
                    if (ready <= 0) continue;
                    int error = 0;
                    socklen_t length = sizeof error;
                    // A refused connection makes poll return as well, so only SO_ERROR tells
                    // whether the connection stands.
                    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return nullptr;
                    break;
                }
            }
            close(m_fd);
            // Without the reset, the destructor would close this number a second time, perhaps
            // after it was reused for another descriptor.
            m_fd = -1;
        }
        return kConnectFailed;
    }

    // Returns nullptr once the whole request is handed to the system. send may take only part of
    // the data, so the loop goes on from the count already sent.
    const char* SendAll(const std::string& data, Clocks& clocks) {
        size_t sent = 0;
        while (sent < data.size()) {
            if (const char* expired = clocks.Expired(false)) return expired;
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; the SIGPIPE
            // sent otherwise ends the process by default.
            const ssize_t n = send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                clocks.SawProgress();
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return kSendFailed;
            pollfd waiting{m_fd, POLLOUT, 0};
            // The result is not needed: whether the socket is ready, the slice ran out or a signal
            // came, the loop checks the clocks and tries to send again.
            poll(&waiting, 1, kSliceMs);
        }
        return nullptr;
    }

    // Appends what arrives to buffer: 1 bytes came, 0 the peer closed, -1 failure (in *failure).
    int Receive(std::string& buffer, Clocks& clocks, const char** failure) {
        for (;;) {
            if (const char* expired = clocks.Expired(false)) {
                *failure = expired;
                return -1;
            }
            // One call adds at most this many bytes, so the callers' size checks run between reads
            // and the buffer passes their limits by no more than one chunk.
            char chunk[16384];
            const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer.append(chunk, static_cast<size_t>(n));
                clocks.SawProgress();
                return 1;
            }
            if (n == 0) return 0;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                *failure = kReceiveFailed;
                return -1;
            }
            pollfd waiting{m_fd, POLLIN, 0};
            poll(&waiting, 1, kSliceMs);
        }
    }

  private:
    int m_fd = -1;
};

std::string Lower(std::string text) {
    // The parameter is an unsigned char because tolower is undefined for negative values, which a
    // plain char above 0x7f may have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// What the head says about the body. Run starts each head from a fresh one, so a length given with
// an interim answer does not carry over to the real one.
struct Head {
    int status = 0;
    bool chunked = false;
    long long contentLength = -1;  // -1: not given
};

// Reads a header block ("HTTP/1.x NNN ...", fields). nullptr on success, else the failure.
const char* ParseHead(const std::string& block, Head& head) {
    size_t lineEnd = block.find("\r\n");
    const std::string statusLine = block.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the space is at index 8 and the code at 9 to 11, so twelve characters
    // are the least that will do; the reason phrase may be missing.
    if (statusLine.compare(0, 7, "HTTP/1.") != 0 || statusLine.size() < 12 || statusLine[8] != ' ') return kWeirdReply;
    const std::string code = statusLine.substr(9, 3);
    if (!AllDigits(code)) return kWeirdReply;
    head.status = std::atoi(code.c_str());
    // The block comes without its closing empty line, so the last field has no line end: find
    // gives npos, the rest of the block is taken as the line, and the loop stops.
    while (lineEnd != std::string::npos && lineEnd + 2 < block.size()) {
        const size_t start = lineEnd + 2;
        lineEnd = block.find("\r\n", start);
        const std::string line = block.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = Lower(Trim(line.substr(0, colon), " \t"));
        const std::string value = Trim(line.substr(colon + 1), " \t");
        if (name == "transfer-encoding" && Lower(value).find("chunked") != std::string::npos) head.chunked = true;
        if (name == "content-length") {
            // Eighteen digits fit a long long, so atoll cannot overflow. A sign or a list such as
            // "5, 5" fails the digit test and the whole answer is refused.
            if (!AllDigits(value) || value.size() > 18) return kWeirdReply;
            head.contentLength = std::atoll(value.c_str());
        }
    }
    return nullptr;
}

// Reads one answer from a connected socket on which the request has already been sent. The buffer
// carries over from head to body, since one read may bring the end of the one and the start of the
// other.
class Exchange {
  public:
    Exchange(Socket& socket, Clocks& clocks, const PlainGetLimits& limits)
        : m_socket(socket), m_clocks(clocks), m_limits(limits) {}

    // The answer's body and status, or the failure in *failure.
    bool Run(std::string& body, long& status, const char** failure) {
        Head head;
        // Interim answers (100 Continue and the like) come before the real one.
        do {
            head = Head();
            if (!ReadHead(head, failure)) return false;
        } while (head.status >= 100 && head.status < 200);
        status = head.status;
        // These two statuses end with the head even if it names a length; waiting for a body would
        // run into a stall or a close.
        const bool noBody = head.status == 204 || head.status == 304;
        if (noBody) return true;
        // Chunked coding wins over a given length, as HTTP requires. With neither, the body runs
        // until the server closes the connection.
        if (head.chunked) return ReadChunked(body, failure);
        if (head.contentLength >= 0) return ReadLength(body, static_cast<size_t>(head.contentLength), failure);
        return ReadToClose(body, failure);
    }

    bool TooLarge() const { return m_tooLarge; }

  private:
    // Adds one read to the buffer. The caller passes the text that a close at this point means,
    // because the same event is a different failure in the head and in the body.
    bool More(const char** failure, const char* atClose) {
        const int got = m_socket.Receive(m_buffer, m_clocks, failure);
        if (got > 0) {
            m_receivedAny = true;
            return true;
        }
        if (got == 0) *failure = atClose;
        return false;
    }

    bool ReadHead(Head& head, const char** failure) {
        size_t end;
        while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
            // Tested only while the end of the head is not found, so a server that never sends the
            // empty line cannot make the buffer grow without limit.
            if (m_buffer.size() > kMaxHeaderBytes) {
                *failure = kWeirdReply;
                return false;
            }
            // Five bytes are enough to turn away a server of another protocol without waiting for
            // an empty line it may never send.
            if (m_buffer.size() >= 5 && m_buffer.compare(0, 5, "HTTP/") != 0) {
                *failure = kNotHttp;
                return false;
            }
            if (!More(failure, m_receivedAny ? kReceiveFailed : kGotNothing)) return false;
        }
        const std::string block = m_buffer.substr(0, end);
        // Drops the head and its four closing bytes; what follows is the start of the body or of
        // the next head.
        m_buffer.erase(0, end + 4);
        // Needed again although the loop tests the same thing: a head that arrives whole in one
        // read never reaches that test.
        if (block.compare(0, 5, "HTTP/") != 0) {
            *failure = kNotHttp;
            return false;
        }
        if (const char* bad = ParseHead(block, head)) {
            *failure = bad;
            return false;
        }
        return true;
    }

    // Moves bytes from the front of the buffer to the body. A body of exactly maxAnswerBytes still
    // passes. The failure text stays empty here because PlainHttpGet builds the message with the
    // limit's number once TooLarge is true.
    bool Take(std::string& body, size_t bytes, const char** failure) {
        if (body.size() + bytes > m_limits.maxAnswerBytes) {
            m_tooLarge = true;
            *failure = "";
            return false;
        }
        body.append(m_buffer, 0, bytes);
        m_buffer.erase(0, bytes);
        return true;
    }

    bool ReadLength(std::string& body, size_t length, const char** failure) {
        // An announced length over the limit is refused before any more of the body is read.
        if (length > m_limits.maxAnswerBytes) {
            m_tooLarge = true;
            *failure = "";
            return false;
        }
        for (;;) {
            const size_t wanted = length - body.size();
            // With length 10 and 4 bytes buffered, 4 are taken; if 7 more arrive, only the missing
            // 6 are, and the extra one stays in the buffer. A length of 0 succeeds without
            // reading.
            if (!Take(body, std::min(wanted, m_buffer.size()), failure)) return false;
            if (body.size() == length) return true;
            if (!More(failure, kPartial)) return false;
        }
    }

    bool ReadToClose(std::string& body, const char** failure) {
        for (;;) {
            if (!Take(body, m_buffer.size(), failure)) return false;
            // Calls Receive directly and not More, because a close is the regular end of such a
            // body and no failure.
            const int got = m_socket.Receive(m_buffer, m_clocks, failure);
            if (got == 0) return true;
            if (got < 0) return false;
        }
    }

    // Hands out one line without its line end, for chunk sizes and trailer fields. The cap stops a
    // line that never ends.
    bool ReadLine(std::string& line, const char** failure) {
        size_t end;
        while ((end = m_buffer.find("\r\n")) == std::string::npos) {
            if (m_buffer.size() > kMaxHeaderBytes) {
                *failure = kReceiveFailed;
                return false;
            }
            if (!More(failure, kPartial)) return false;
        }
        line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 2);
        return true;
    }

    // Decodes size line, data and line end until a chunk of size 0. For "5\r\nhello\r\n0\r\n\r\n"
    // it reads size 5, waits for 7 bytes, appends "hello", then meets size 0 and the empty line
    // that closes the trailer.
    bool ReadChunked(std::string& body, const char** failure) {
        for (;;) {
            std::string sizeLine;
            if (!ReadLine(sizeLine, failure)) return false;
            // Anything after a semicolon is a chunk extension and is ignored: "1a;x=1" gives "1a",
            // which is 26 bytes.
            const std::string digits = Trim(sizeLine.substr(0, sizeLine.find(';')), " \t");
            // Fifteen hex digits are at most 60 bits, so strtoull cannot overflow, nor can the
            // sums with the size below wrap round in 64 bits.
            if (digits.empty() || digits.size() > 15 ||
                digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                *failure = kReceiveFailed;
                return false;
            }
            const size_t size = std::strtoull(digits.c_str(), nullptr, 16);
            if (size == 0) {
                // Trailer fields, if any, up to the empty line.
                std::string trailer;
                do {
                    if (!ReadLine(trailer, failure)) return false;
                } while (!trailer.empty());
                return true;
            }
            // Checked before the chunk is awaited, since the loop below buffers the whole chunk
            // and would otherwise hold as much as the server announces.
            if (body.size() + size > m_limits.maxAnswerBytes) {
                m_tooLarge = true;
                *failure = "";
                return false;
            }
            while (m_buffer.size() < size + 2)
                if (!More(failure, kPartial)) return false;
            // The two bytes after the data must be a line end; if not, the size was wrong and the
            // next size line would be read from the middle of data.
            if (m_buffer.compare(size, 2, "\r\n") != 0) {
                *failure = kReceiveFailed;
                return false;
            }
            body.append(m_buffer, 0, size);
            m_buffer.erase(0, size + 2);
        }
    }

    Socket& m_socket;
    Clocks& m_clocks;
    const PlainGetLimits& m_limits;
    std::string m_buffer;
    bool m_receivedAny = false;
    bool m_tooLarge = false;
};

}  // namespace

// To be asked before PlainHttpGet, which does not look at the proxy variables itself and would
// connect directly despite them.
bool PlainHttpGetTakes(const std::string& url) {
    Target target;
    return ParseTarget(url, target) && !ProxyConfigured();
}

HttpResult PlainHttpGet(const std::string& url, const PlainGetLimits& limits) {
    HttpResult result;
    Target target;
    if (!ParseTarget(url, target)) {
        result.text = "URL using bad/illegal format or missing URL";
        return result;
    }
    // Created before the lookup so that the limits cover the whole request, not just the transfer.
    Clocks clocks(limits);
    const char* failure = nullptr;
    const std::shared_ptr<addrinfo> addresses = Lookup::Resolve(target, clocks, &failure);
    if (!addresses) {
        result.text = failure;
        return result;
    }
    Socket socket;
    if ((failure = socket.Connect(addresses.get(), clocks))) {
        result.text = failure;
        return result;
    }
    // The stall clock has been running since Clocks was made. Without this restart, a lookup and
    // connection that together took longer than stallMs would fail the first send as stalled.
    clocks.SawProgress();
    // "Connection: close" asks the server to close after its answer, which is what ends a body
    // that has neither a length nor chunks; on a connection kept open, ReadToClose would wait
    // until a limit expired.
    const std::string request = "GET " + target.path + " HTTP/1.1\r\nHost: " + target.hostHeader +
                                "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    if ((failure = socket.SendAll(request, clocks))) {
        result.text = failure;
        return result;
    }
    Exchange exchange(socket, clocks, limits);
    std::string body;
    long status = 0;
    if (exchange.Run(body, status, &failure)) {
        result.ok = true;
        result.text = std::move(body);
        result.status = status;
    } else {
        // The body read so far is dropped and the status stays 0, so a failed result carries only
        // the error text.
        result.text = exchange.TooLarge() ? "Answer larger than " + std::to_string(limits.maxAnswerBytes) + " bytes"
                                          : std::string(failure ? failure : kReceiveFailed);
    }
    return result;
}
