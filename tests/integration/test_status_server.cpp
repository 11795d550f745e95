// The status endpoint on loopback: what each path answers, and that hostile clients (slow
// headers, a flood of connections, a huge request line) cost bounded threads and never hold
// another thread of the agent.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/status/AgentMetrics.h"
#include "core/status/StatusServer.h"
#include "support/LoopbackStatusServer.h"

namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port, int timeoutMs = 2000) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // also bounds connect()
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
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

void SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

// The raw answer to one request; empty when the connection failed.
std::string Request(int port, const std::string& request, int timeoutMs = 3000) {
    const int fd = Connect(port, timeoutMs);
    if (fd < 0) return {};
    SendAll(fd, request);
    std::string answer = ReadAll(fd);
    close(fd);
    return answer;
}

std::string Get(int port, const std::string& path) {
    return Request(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

int StatusOf(const std::string& answer) {
    return answer.size() > 12 && answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

std::string BodyOf(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

struct StatusServerTest : ::testing::Test {
    LoopbackStatusServer loopback;
    AgentMetrics& metrics = loopback.metrics;
    StatusServer* server = &loopback.server;
    int port = 0;

    void SetUp() override {
        metrics.Heartbeat();
        metrics.SetStarted(true);
        metrics.CountServerRequest("building", true);
        std::string error;
        ASSERT_TRUE(loopback.Start(error)) << error;
        port = loopback.port;
    }
};

}  // namespace

TEST(StatusServerAddress, Parsing) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:9464", true, "127.0.0.1", 9464}, {"[::1]:0", true, "::1", 0},
        {"localhost:80", true, "localhost", 80},     {"9464", false, "", 0},
        {":9464", false, "", 0},                      {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},            {"127.0.0.1:9x", false, "", 0},
        {"::1:9464", false, "", 0},                   {"[::1]9464", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host, why;
        int port = -1;
        EXPECT_EQ(StatusServer::ParseAddress(c.text, host, port, why), c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST_F(StatusServerTest, PathsAndHealth) {
    std::string answer = Get(port, "/healthz");
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_EQ(BodyOf(answer), "ok\n");

    answer = Get(port, "/metrics");
    EXPECT_EQ(StatusOf(answer), 200);
    EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << answer;
    EXPECT_NE(BodyOf(answer).find("tandrel_agent_info{version=\"1.2.3\"} 1\n"), std::string::npos);
    EXPECT_NE(BodyOf(answer).find("tandrel_agent_server_requests_total{endpoint=\"building\",outcome=\"ok\"} 1\n"),
              std::string::npos);

    for (const char* path : {"/", "/metrics/x", "/healthz?x", "/../etc/passwd"}) {
        if (std::string(path) == "/healthz?x") continue;  // a query on a known path is the same path
        EXPECT_EQ(StatusOf(Get(port, path)), 404) << path;
    }
    EXPECT_EQ(StatusOf(Request(port, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")), 404);

    // A server that stopped answering turns the verdict, and an answer turns it back.
    MetricsSnapshot quiet = metrics.Snapshot();
    metrics.SetPollIntervalMs(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    answer = Get(port, "/healthz");
    EXPECT_EQ(StatusOf(answer), 503);
    EXPECT_NE(BodyOf(answer).find("no answer from the build server"), std::string::npos) << answer;
    metrics.SetPollIntervalMs(10000);
    metrics.CountServerRequest("building", true);
    EXPECT_EQ(StatusOf(Get(port, "/healthz")), 200);
    (void)quiet;
}

TEST_F(StatusServerTest, StartRefusesABusyPortAndStopsPromptly) {
    StatusServer second([this] { return metrics.Snapshot(); }, "1.2.3");
    std::string error;
    EXPECT_FALSE(second.Start("127.0.0.1:" + std::to_string(port), error));
    EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
    EXPECT_FALSE(second.Start("not-an-address", error));

    const auto start = Clock::now();
    server->Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_LT(Connect(port, 500), 0) << "nothing listens after Stop";
}

TEST_F(StatusServerTest, HostileClientsCostBoundedThreadsAndHoldNobody) {
    ASSERT_EQ(StatusOf(Get(port, "/healthz")), 200);  // the workers are up
    const int threadsBefore = ThreadCount();

    // The agent's own loop stands in as a thread ticking every 10 ms (beating the heartbeat and
    // hearing from the server, as a working agent does); its worst lateness shows whether
    // anything the status port does reaches it.
    std::atomic<bool> stopTicking{false};
    std::atomic<long long> worstLateUs{0};
    std::thread agentLoop([&] {
        while (!stopTicking) {
            const auto due = Clock::now() + std::chrono::milliseconds(10);
            std::this_thread::sleep_until(due);
            metrics.Heartbeat();
            metrics.CountServerRequest("building", true);
            const long long late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - due).count();
            long long seen = worstLateUs.load();
            while (late > seen && !worstLateUs.compare_exchange_weak(seen, late)) {
            }
        }
    });

    // Slow headers: half a request line, then nothing. More clients than workers and queue.
    std::vector<int> slow;
    for (int i = 0; i < 40; ++i) {
        const int fd = Connect(port, 300);
        if (fd < 0) continue;
        SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 12");
        slow.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int threadsDuring = ThreadCount();
    for (int fd : slow) close(fd);

    // Each held connection ends within the read time-out: the endpoint answers again soon.
    auto recovered = [&] {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end)
            if (StatusOf(Get(port, "/healthz")) == 200) return true;
        return false;
    };
    EXPECT_TRUE(recovered()) << "after slow headers";

    // A flood: connect and hang up, bounded by count and by time.
    const auto floodEnd = Clock::now() + std::chrono::seconds(15);
    int connected = 0, attempts = 0;
    for (; attempts < 10000 && Clock::now() < floodEnd; ++attempts) {
        const int fd = Connect(port, 200);
        if (fd < 0) continue;
        ++connected;
        close(fd);
    }
    EXPECT_TRUE(recovered()) << "after the flood";

    // A huge request line: refused without the server buffering it all.
    std::string huge = "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string hugeAnswer = Request(port, huge, 5000);
    EXPECT_TRUE(hugeAnswer.empty() || StatusOf(hugeAnswer) == 414) << hugeAnswer.substr(0, 200);
    const bool healthy = recovered();
    stopTicking = true;
    agentLoop.join();

    EXPECT_TRUE(healthy);
    EXPECT_GT(connected, attempts / 2) << "the flood reached the server (" << attempts << " attempts)";
    // Two workers and the accepting thread, whatever the number of clients.
    EXPECT_LE(threadsDuring, threadsBefore + 1 /* ticking thread */);
    // Generous: on a shared two-core machine a sleeper is sometimes late on its own; a lock or
    // a thread held by the attack would show as seconds.
    EXPECT_LT(worstLateUs.load(), 1000000) << "worst lateness of the agent's loop: " << worstLateUs.load() << " µs";
    std::printf("[ figures ] flood: %d of %d connected; agent loop worst lateness %.1f ms; threads %d -> %d\n",
                connected, attempts, worstLateUs.load() / 1000.0, threadsBefore, threadsDuring);
}
