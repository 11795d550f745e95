// An update host on 127.0.0.1 that misbehaves on request: answers that drip a few bytes a
// second, stop half-way, run past the length they announce, or redirect. Header-only: link a
// target that carries cpp-httplib's compile definitions (fake_build_server_lib does).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace testsupport {

class SlowUpdateHost {
  public:
    struct Route {
        std::string body;
        int bytesPerSecond = 0;           // 0: as fast as the socket takes it
        bool announceLength = true;       // false: chunked, no Content-Length
        size_t stallAfter = std::string::npos;  // stop sending (but keep the connection) after this many bytes
        std::string redirectTo;           // non-empty: 302 to this location ("{{host}}" is replaced)
    };

    SlowUpdateHost() {
        m_server.set_tcp_nodelay(true);
        m_server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
        m_thread = std::thread([this] {
            sigset_t blocked;  // process signals stay with the main thread's loop
            sigemptyset(&blocked);
            for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&blocked, signal);
            pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
            m_server.listen_after_bind();
        });
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~SlowUpdateHost() {
        m_stopping = true;
        m_server.stop();
        m_thread.join();
    }
    SlowUpdateHost(const SlowUpdateHost&) = delete;
    SlowUpdateHost& operator=(const SlowUpdateHost&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    void Set(const std::string& path, Route route) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_routes[path] = std::move(route);
    }
    int Requests(const std::string& path) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_counts.find(path);
        return it == m_counts.end() ? 0 : it->second;
    }
    // Answers still being sent (a cancelled client closes its connection and ends its answer).
    int OpenAnswers() const { return m_open.load(); }

  private:
    void Answer(const httplib::Request& req, httplib::Response& res) {
        Route route;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_counts[req.path];
            auto it = m_routes.find(req.path);
            if (it == m_routes.end()) {
                res.status = 404;
                return;
            }
            route = it->second;
        }
        if (!route.redirectTo.empty()) {
            std::string to = route.redirectTo;
            const size_t at = to.find("{{host}}");
            if (at != std::string::npos) to.replace(at, 8, Url());
            res.set_redirect(to.c_str(), 302);
            return;
        }
        auto send = [this, route](size_t offset, httplib::DataSink& sink) {
            if (m_stopping) return false;
            if (offset >= route.stallAfter) {
                while (!m_stopping && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return false;
            }
            size_t chunk = std::min<size_t>(64 * 1024, route.body.size() - offset);
            chunk = std::min(chunk, route.stallAfter - offset);
            if (route.bytesPerSecond > 0) {
                chunk = std::min<size_t>(chunk, 1);
                const auto pause = std::chrono::milliseconds(1000 / route.bytesPerSecond);
                const auto until = std::chrono::steady_clock::now() + pause;
                while (!m_stopping && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (m_stopping) return false;
            return sink.write(route.body.data() + offset, chunk);
        };
        auto opened = std::make_shared<OpenAnswer>(m_open);
        if (route.announceLength) {
            res.set_content_provider(
                route.body.size(), "application/octet-stream",
                [send, opened](size_t offset, size_t, httplib::DataSink& sink) { return send(offset, sink); },
                [opened](bool) {});
        } else {
            res.set_chunked_content_provider(
                "application/octet-stream",
                [send, opened, size = route.body.size()](size_t offset, httplib::DataSink& sink) {
                    if (offset >= size) {
                        sink.done();
                        return true;
                    }
                    return send(offset, sink);
                },
                [opened](bool) {});
        }
    }

    // Counts an answer as open for as long as its provider is alive.
    struct OpenAnswer {
        explicit OpenAnswer(std::atomic<int>& open) : count(open) { ++count; }
        ~OpenAnswer() { --count; }
        std::atomic<int>& count;
    };

    httplib::Server m_server;
    int m_port = -1;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_open{0};
    mutable std::mutex m_mutex;
    std::map<std::string, Route> m_routes;
    std::map<std::string, int> m_counts;
};

}  // namespace testsupport
