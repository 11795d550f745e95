// The build checks' own HTTP client against raw answers a server can give: for each, the outcome
// must be the one libcurl gives for the same bytes, since users and callers read those texts.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/server/PlainHttpGet.h"
#include "core/server/TransferAbort.h"

namespace {

// Answers every connection on 127.0.0.1 with the same bytes, after reading the request's head,
// then closes it. Keeps the request heads it read.
class RawAnswerServer {
  public:
    explicit RawAnswerServer(std::string answer) : m_answer(std::move(answer)) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || listen(m_fd, 8) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~RawAnswerServer() {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    std::string Url(const std::string& path = "/parallel/building") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    int Port() const { return m_port; }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

  private:
    void Serve() {
        while (!m_stop) {
            pollfd waiting{m_fd, POLLIN, 0};
            if (poll(&waiting, 1, 50) <= 0) continue;
            const int client = accept(m_fd, nullptr, nullptr);
            if (client < 0) continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(request.substr(0, request.find("\r\n\r\n")));
            }
            size_t sent = 0;
            while (sent < m_answer.size()) {
                const ssize_t n = send(client, m_answer.data() + sent, m_answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            shutdown(client, SHUT_WR);
            // Let the client read to the end before the close, so it sees an end, not a reset.
            while (recv(client, buffer, sizeof buffer, 0) > 0) {
            }
            close(client);
        }
    }

    std::string m_answer;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// The same GET through libcurl, with the options the agent's libcurl transfers use.
HttpResult CurlGet(const std::string& url, const PlainGetLimits& limits) {
    struct Body {
        std::string text;
        size_t max;
        bool tooLarge = false;
    } body{{}, limits.maxAnswerBytes};
    auto append = +[](char* data, size_t size, size_t count, void* userdata) -> size_t {
        auto* into = static_cast<Body*>(userdata);
        if (into->text.size() + size * count > into->max) {
            into->tooLarge = true;
            return 0;
        }
        into->text.append(data, size * count);
        return size * count;
    };
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stallMs / 1000);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits.deadlineMs);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    HttpResult result;
    result.ok = rc == CURLE_OK;
    result.text = result.ok ? body.text
                            : body.tooLarge ? "Answer larger than " + std::to_string(limits.maxAnswerBytes) + " bytes"
                                            : curl_easy_strerror(rc);
    return result;
}

PlainGetLimits ShortLimits() {
    PlainGetLimits limits;
    limits.connectTimeoutMs = 5000;
    limits.stallMs = 5000;
    limits.deadlineMs = 10000;
    return limits;
}

class PlainHttpGetTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetTransferAbort(); }
};

}  // namespace

TEST_F(PlainHttpGetTest, GivesWhatLibcurlGivesForTheSameAnswer) {
    const std::string big(kMaxAnswerBytes + 10, 'x');
    struct Row {
        const char* name;
        std::string answer;
        bool ok;
        std::string text;  // what both clients give
    };
    const std::vector<Row> rows = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "hello"},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n0\r\nX-T: 1\r\n\r\n",
         true, "hello world"},
        {"to the close", "HTTP/1.0 200 OK\r\n\r\nuntil the end", true, "until the end"},
        {"an error status is an answer", "HTTP/1.1 500 Internal\r\nContent-Length: 4\r\n\r\noops", true, "oops"},
        {"a redirect is not followed", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved",
         true, "moved"},
        {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true,
         "ok"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", true, ""},
        {"lower-case field, blanks, no reason", "HTTP/1.1 200\r\ncontent-length:   3  \r\n\r\nabc", true, "abc"},
        {"nothing at all", "", false, "Server returned nothing (no headers, no data)"},
        {"not HTTP", "hello there\r\n\r\n", false, "Unsupported protocol"},
        {"body shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false,
         "Transferred a partial file"},
        {"announced larger than the cap",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, false,
         "Answer larger than " + std::to_string(kMaxAnswerBytes) + " bytes"},
        {"larger than the cap to the close", "HTTP/1.0 200 OK\r\n\r\n" + big, false,
         "Answer larger than " + std::to_string(kMaxAnswerBytes) + " bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawAnswerServer server(row.answer);
        const HttpResult plain = PlainHttpGet(server.Url(), ShortLimits());
        const HttpResult curl = CurlGet(server.Url(), ShortLimits());
        EXPECT_EQ(curl.ok, row.ok) << curl.text.substr(0, 80);
        EXPECT_EQ(curl.text, row.text);
        EXPECT_EQ(plain.ok, curl.ok) << plain.text.substr(0, 80);
        EXPECT_EQ(plain.text, curl.text);
    }
}

// Broken framing is a failed transfer, never a broken body handed on as an answer. (libcurl reads
// some of these its own way: a head cut short passes there as an empty answer.)
TEST_F(PlainHttpGetTest, BrokenFramingIsAFailure) {
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le"},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\nabc"},
    };
    for (const auto& [name, answer] : rows) {
        SCOPED_TRACE(name);
        RawAnswerServer server(answer);
        const HttpResult plain = PlainHttpGet(server.Url(), ShortLimits());
        EXPECT_FALSE(plain.ok) << plain.text;
        EXPECT_FALSE(plain.text.empty());
    }
}

TEST_F(PlainHttpGetTest, SendsTheRequestLibcurlWould) {
    RawAnswerServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    const std::string port = std::to_string(server.Port());
    ASSERT_TRUE(PlainHttpGet(server.Url("/parallel/building?ip_address=A%201#part"), ShortLimits()).ok);
    ASSERT_TRUE(PlainHttpGet("http://127.0.0.1:" + port + "?x=1", ShortLimits()).ok);
    // A name is looked up (on a thread of its own); of its addresses the one that answers is used.
    ASSERT_TRUE(PlainHttpGet("http://localhost:" + port + "/by-name", ShortLimits()).ok);
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET /parallel/building?ip_address=A%201 HTTP/1.1");
    EXPECT_NE(requests[0].find("\r\nHost: 127.0.0.1:" + port), std::string::npos) << requests[0];
    EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), "GET /?x=1 HTTP/1.1");
    EXPECT_EQ(requests[2].substr(0, requests[2].find("\r\n")), "GET /by-name HTTP/1.1");
    EXPECT_NE(requests[2].find("\r\nHost: localhost:" + port), std::string::npos) << requests[2];
}

TEST_F(PlainHttpGetTest, TakesOnlyPlainHttpWithoutAProxy) {
    const std::vector<std::pair<std::string, bool>> rows = {
        {"http://127.0.0.1:8080/parallel/building?ip_address=a", true},
        {"HTTP://ci.example:80/x", true},
        {"http://[::1]:8080/x", true},
        {"http://ci", true},
        {"https://ci.example/x", false},
        {"ftp://ci.example/x", false},
        {"127.0.0.1:9/x", false},  // libcurl guesses the scheme; it keeps such URLs
        {"http://user:secret@ci.example/x", false},
        {"http://ci.example:99999/x", false},
        {"http://ci.example:/x", false},
        {"http://ci.example/a b", false},
        {"http:///x", false},
        {"http://[::1/x", false},
    };
    for (const auto& [url, taken] : rows) EXPECT_EQ(PlainHttpGetTakes(url), taken) << url;

    // With a proxy named, libcurl (which honours it) keeps every request.
    for (const char* variable : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
        SCOPED_TRACE(variable);
        setenv(variable, "http://proxy.example:3128", 1);
        EXPECT_FALSE(PlainHttpGetTakes("http://127.0.0.1:8080/x"));
        unsetenv(variable);
    }
    EXPECT_TRUE(PlainHttpGetTakes("http://127.0.0.1:8080/x"));
}

TEST_F(PlainHttpGetTest, RefusedAndAbortedAreLibcurlsWords) {
    int port = 0;
    {
        RawAnswerServer closed("");
        port = closed.Port();
    }
    const std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/x";
    EXPECT_EQ(PlainHttpGet(refused, ShortLimits()).text, CurlGet(refused, ShortLimits()).text);
    EXPECT_EQ(PlainHttpGet(refused, ShortLimits()).text, "Couldn't connect to server");

    RawAnswerServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    AbortTransfers();
    const HttpResult aborted = PlainHttpGet(server.Url(), ShortLimits());
    ResetTransferAbort();
    EXPECT_FALSE(aborted.ok);
    EXPECT_EQ(aborted.text, curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
}
