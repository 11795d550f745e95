// The status page's server on loopback: the access table over real requests, the live event
// stream in order, the cap of eight watchers, and a watcher that never reads.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/status/AgentMetrics.h"
#include "core/status/StatusAccess.h"
#include "core/status/StatusFeed.h"
#include "core/status/StatusServer.h"
#include "support/LoopbackStatusServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Opens a loopback connection and returns its descriptor, which the caller must close, or -1 when
// the connection fails. The five-second time-outs keep a silent server from hanging the test
// binary; on Linux the send time-out bounds connect() as well.
int Connect(int port, int receiveBuffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Has to come before connect(), because the TCP window scale is agreed in the handshake. A
    // small buffer means the kernel soon stops taking data for a client that does not read, so the
    // server's writes block earlier.
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the whole test run. The result is dropped: a failed send shows as a missing answer in whatever
// the caller reads next.
void Send(int fd, const std::string& data) { (void)send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

// Each extra header must bring its own CRLF, since the last CRLF added here forms the blank line
// that ends the request.
std::string RequestText(const std::string& path, const std::string& headers = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
}

// Reads until the server closes or the receive time-out strikes, so it suits finished answers
// rather than open streams. Status line, headers and body come back as one text; a failed
// connection gives an empty one, which StatusOf turns into 0.
std::string Exchange(int port, const std::string& path, const std::string& headers = "") {
    const int fd = Connect(port);
    if (fd < 0) return "";
    Send(fd, RequestText(path, headers));
    std::string text;
    char buffer[8192];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

// The prefix "HTTP/1.1 " is nine characters, so "HTTP/1.1 303 See Other" yields the three
// characters from index 9, or 303. Text that is too short or starts otherwise gives 0, which
// equals none of the expected statuses.
int StatusOf(const std::string& answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// The leading CRLF in the search keeps a name from matching the tail of a longer header name. The
// 4 skips that CRLF and the colon and space: for Location, eight letters long, the value starts 12
// past the match. Letter case must match.
std::string HeaderOf(const std::string& answer, const std::string& name) {
    const size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 4;
    return answer.substr(start, answer.find("\r\n", start) - start);
}

// Reads from an open stream until `needle` has arrived (or the limit passes); returns all read.
std::string ReadUntil(int fd, const std::string& needle, std::string text = "", int limitMs = 10000) {
    // Text handed in is searched first, so a caller can go on from an earlier read and nothing is
    // read if the needle is already there. Running out of time is not reported; callers look for
    // the needle again in what is returned.
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    char buffer[8192];
    while (text.find(needle) == std::string::npos && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop check its deadline even while the stream is
        // silent.
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// The predicate runs at least once, and then every 20 ms until it holds or the limit passes. It
// may have side effects, as in NineWatchers, where it also opens the new connection.
template <typename Pred>
bool WaitFor(Pred pred, int limitMs = 15000) {
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One running status page per test. The references point into loopback and so must be declared
// after it. When the start fails, port stays 0, which is why each test asserts a positive port
// first.
struct PageServer {
    StatusFeed feed;  // first: the server, which reads it, ends before it
    LoopbackStatusServer loopback{Limits()};
    AgentMetrics& metrics = loopback.metrics;
    StatusServer& server = loopback.server;
    int port = 0;

    // Static because it is called to initialise loopback, before the constructor body has run.
    static StatusServer::Limits Limits() {
        StatusServer::Limits limits;
        limits.writeTimeoutMs = 500;  // a watcher that does not read is let go soon
        return limits;
    }

    // ServePage comes before Start, so no connection can arrive while the options are still
    // missing.
    PageServer(bool remote, const std::string& token) {
        metrics.Heartbeat();
        StatusServer::PageOptions options;
        options.feed = &feed;
        options.token = token;
        options.page = "<!DOCTYPE html><title>page</title>";
        // Lets a loopback connection be judged as one from another address, so the test needs no
        // second network interface.
        options.treatAsRemote = remote;
        options.eventWaitMs = 50;
        options.keepAliveMs = 200;
        server.ServePage(options);
        std::string error;
        if (loopback.Start(error)) port = loopback.port;
    }
};

}  // namespace

// (loopback / other address) × (no token / token) × (no credentials / bearer / query then
// cookie / wrong token) × path → status. The screen answers 404 here: there is no display.
TEST(StatusPageServer, AccessTable) {
    const std::string token = "T0ken-for-the-lab";
    const std::vector<std::string> paths = {"/", "/api/status", "/screen.png", "/healthz", "/metrics"};
    // The order must match credentialNames, which is indexed by these values.
    enum Credentials { None, Bearer, QueryThenCookie, Wrong };
    const char* credentialNames[] = {"none", "bearer", "query then cookie", "wrong"};
    for (const bool remote : {false, true}) {
        for (const bool configured : {false, true}) {
            // One server for each of the four address and token pairs, each asked for five paths
            // with four kinds of credentials: 80 checked answers in all. An empty token stands for
            // none configured.
            PageServer s(remote, configured ? token : "");
            ASSERT_GT(s.port, 0);
            for (const Credentials credentials : {None, Bearer, QueryThenCookie, Wrong}) {
                std::string headers;
                if (credentials == Bearer) headers = "Authorization: Bearer " + token + "\r\n";
                // The wrong token ends with the right one, so a comparison that merely searched
                // for the token inside the header would let it in and fail the row.
                if (credentials == Wrong) headers = "Authorization: Bearer not-" + token + "\r\n";
                if (credentials == QueryThenCookie) {
                    // A browser's first visit: the token in the address is exchanged for a cookie.
                    // That happens only for another address with a token set; in the other three
                    // pairs headers stays empty and the rows behave as with no credentials.
                    const std::string first = Exchange(s.port, "/?token=" + token);
                    const std::string cookie = HeaderOf(first, "Set-Cookie");
                    if (remote && configured) {
                        EXPECT_EQ(StatusOf(first), 303);
                        EXPECT_EQ(HeaderOf(first, "Location"), "/");
                        ASSERT_FALSE(cookie.empty());
                        EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
                        EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
                        // A client sends back only the name and value, so everything from the
                        // first semicolon on, such as HttpOnly, is cut off.
                        headers = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
                    } else {
                        // Where no token is asked for (or none is set), the address is not a key.
                        EXPECT_EQ(StatusOf(first), remote ? 403 : 200);
                    }
                }
                for (const std::string& path : paths) {
                    SCOPED_TRACE(std::string(remote ? "other address" : "loopback") + ", " +
                                 (configured ? "token set" : "no token") + ", " + credentialNames[credentials] +
                                 ", " + path);
                    const bool open = path == "/healthz" || path == "/metrics";
                    // The order of the cases matters: loopback and the open paths pass first, then
                    // a missing token refuses everybody with 403, and only then do credentials
                    // count. Another address with a token set and the wrong bearer gives 401 for
                    // /api/status.
                    int expected;
                    if (!remote || open)
                        expected = 200;
                    else if (!configured)
                        expected = 403;
                    else
                        expected = credentials == Bearer || credentials == QueryThenCookie ? 200 : 401;
                    // Applied last, so the missing display shows only to a request that passed the
                    // access check; a refused one still expects 401 or 403 for /screen.png.
                    if (expected == 200 && path == "/screen.png") expected = 404;
                    const std::string answer = Exchange(s.port, path, headers);
                    EXPECT_EQ(StatusOf(answer), expected) << answer.substr(0, 400);
                    if (expected == 403) {
                        EXPECT_NE(answer.find("<status_token>"), std::string::npos);
                    }
                    if (expected == 404) {
                        EXPECT_NE(answer.find("virtual display"), std::string::npos);
                    }
                    if (configured) {
                        EXPECT_EQ(answer.find(token), std::string::npos) << "the token in an answer";
                    }
                }
            }
        }
    }
}

TEST(StatusPageServer, EventsArriveInOrderAndTheStatusAgrees) {
    PageServer s(false, "");
    ASSERT_GT(s.port, 0);
    // Set before the watcher connects; build id 12 comes back in the status answer at the end.
    s.feed.SetState("executing", 12);
    const int fd = Connect(s.port);
    Send(fd, RequestText("/api/events"));
    // Nothing is published until the snapshot has arrived, so the events that follow reach a
    // watcher that is already being followed.
    std::string text = ReadUntil(fd, "event: snapshot");
    ASSERT_NE(text.find("200 OK"), std::string::npos) << text;
    EXPECT_NE(text.find("text/event-stream"), std::string::npos);

    s.feed.TestStarted(31, "spec/login_spec.rb", "rspec", std::chrono::system_clock::now(), 120);
    s.feed.OutputLines("Logging in\n\x1b[32m1 example, 0 failures\x1b[0m\n");
    s.feed.TestResult(31, "spec/login_spec.rb", "pass");
    s.feed.Delivery(31, "delivered");
    // The earlier text is passed on, so the offsets below all refer to one stream in order of
    // arrival. The delivery was published last and is therefore the one to wait for.
    text = ReadUntil(fd, "event: delivery", text);
    close(fd);
    const size_t started = text.find("event: test_started");
    const size_t output = text.find("event: output");
    const size_t result = text.find("event: result");
    const size_t delivery = text.find("event: delivery");
    ASSERT_NE(started, std::string::npos) << text;
    EXPECT_LT(started, output);
    EXPECT_LT(output, result);
    EXPECT_LT(result, delivery);
    // The three bytes are U+241B, the visible symbol for escape; the raw 0x1b sent above must not
    // reach the page as a control character.
    EXPECT_NE(text.find("\xE2\x90\x9B[32m1 example"), std::string::npos) << "escape shown as a symbol";
    EXPECT_NE(text.find("\"outcome\":\"pass\""), std::string::npos);

    const std::string status = Exchange(s.port, "/api/status");
    EXPECT_EQ(StatusOf(status), 200);
    const auto body = nlohmann::json::parse(status.substr(status.find("\r\n\r\n") + 4));
    EXPECT_EQ(body["build_id"], 12);
    // The result has ended the test, so nothing is current, and the delivery updates that same
    // entry rather than adding a second.
    EXPECT_TRUE(body["current_test"].is_null());
    ASSERT_EQ(body["recent_results"].size(), 1u);
    EXPECT_EQ(body["recent_results"][0]["spec_id"], 31);
    EXPECT_EQ(body["recent_results"][0]["delivery"], "delivered");
}

// Eight watchers are followed; the ninth is refused with a sentence, /healthz and the API still
// answer, and a watcher that leaves frees its slot.
TEST(StatusPageServer, NineWatchers) {
    PageServer s(false, "");
    ASSERT_GT(s.port, 0);
    std::vector<int> watchers;
    // Waiting for each snapshot before the next connection makes sure every slot is really taken
    // when the ninth watcher asks.
    for (size_t i = 0; i < StatusFeed::kMaxWatchers; ++i) {
        const int fd = Connect(s.port);
        ASSERT_GE(fd, 0);
        Send(fd, RequestText("/api/events"));
        ASSERT_NE(ReadUntil(fd, "event: snapshot").find("event: snapshot"), std::string::npos) << "watcher " << i;
        watchers.push_back(fd);
    }
    const std::string ninth = Exchange(s.port, "/api/events");
    EXPECT_EQ(StatusOf(ninth), 503) << ninth;
    EXPECT_NE(ninth.find("close one of them"), std::string::npos);
    EXPECT_EQ(StatusOf(Exchange(s.port, "/healthz")), 200);
    EXPECT_EQ(StatusOf(Exchange(s.port, "/api/status")), 200);
    EXPECT_EQ(StatusOf(Exchange(s.port, "/")), 200);

    close(watchers.back());
    watchers.pop_back();
    int again = -1;
    std::string answer;
    // The server notices a closed connection only after a while, so the count is polled first. The
    // connection is opened once, because the predicate returns true straight after it.
    ASSERT_TRUE(WaitFor([&] {
        if (s.feed.Watchers() >= StatusFeed::kMaxWatchers) return false;
        again = Connect(s.port);
        Send(again, RequestText("/api/events"));
        answer = ReadUntil(again, "\r\n\r\n");
        return true;
    })) << "the closed watcher's slot was never freed";
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    close(again);
    for (const int fd : watchers) close(fd);
    EXPECT_TRUE(WaitFor([&] { return s.feed.Watchers() == 0; }));
}

// A watcher that never reads: the agent's calls go on, what is queued for it stays bounded, and
// it is let go once a write waits out its timeout; a reading watcher meanwhile sees the end.
TEST(StatusPageServer, AWatcherThatNeverReads) {
    PageServer s(false, "");
    ASSERT_GT(s.port, 0);
    // The small receive buffer makes the server's writes to this client block early.
    const int stuck = Connect(s.port, 4096);
    Send(stuck, RequestText("/api/events"));
    const int reader = Connect(s.port);
    Send(reader, RequestText("/api/events"));
    ASSERT_NE(ReadUntil(reader, "event: snapshot").find("event: snapshot"), std::string::npos);
    // Both must be counted before output begins, since the loop below takes a count other than 2
    // to mean that the stuck watcher was let go.
    ASSERT_TRUE(WaitFor([&] { return s.feed.Watchers() == 2; }));

    s.feed.TestStarted(1, "big.py", "pytest", std::chrono::system_clock::now(), 0);
    // 50 MiB of output in 64 KiB pieces, as a chatty test gives them.
    std::string piece;
    while (piece.size() < 64 * 1024) piece += "a line of output that a chatty test prints over and over\n";
    // A plain bool is enough: this and seen are written by the drain thread and read only after
    // join().
    bool readerEnded = false;
    std::string seen;
    // The reader needs its own thread, because it has to keep reading while this one publishes.
    std::thread drain([&] {
        seen = ReadUntil(reader, "event: result", "", 60000);
        readerEnded = true;
    });
    // At least 50 MiB, and on until the socket buffers are full and the stuck watcher is let go
    // (bounded: a GiB).
    size_t sent = 0;
    // A piece is 1150 lines of 57 bytes, or 65550 bytes, so 800 pieces pass the 50 MiB mark. After
    // that the loop goes on only while both watchers are still counted.
    while (sent < 50u * 1024 * 1024 || (s.feed.Watchers() == 2 && sent < 1024u * 1024 * 1024)) {
        s.feed.OutputLines(piece);
        sent += piece.size();
    }
    s.feed.TestResult(1, "big.py", "pass");
    drain.join();
    EXPECT_TRUE(readerEnded);
    EXPECT_NE(seen.find("event: result"), std::string::npos) << "a reading watcher gets the result";
    // Only the reader may be left. Neither socket has been closed yet, so the slot was freed by
    // the server and not by a client hanging up.
    EXPECT_TRUE(WaitFor([&] { return s.feed.Watchers() == 1; }))
        << "the watcher that never reads still holds a slot after " << sent << " bytes of output";
    close(stuck);
    close(reader);
}
