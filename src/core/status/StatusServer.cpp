/*
 * Answers health and metrics requests, and with a feed also the status page, its events and the
 * screen picture. Start parses the address, registers handlers on a fresh server, binds on the
 * caller's thread so that a failure can be returned, and leaves the listening to m_thread.
 * Handlers capture copies of what they need instead of reading members. The stop flag is shared
 * with the event streams, so Stop can end them. ServePage has to come before Start, which reads
 * the page options while registering.
 */
#include "core/status/StatusServer.h"
#include "core/threads/WorkerThreadSignals.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "core/status/BoundedTaskQueue.h"
#include "core/status/MetricsExposition.h"
#include "core/status/ScreenGrab.h"
#include "core/status/StatusAccess.h"
#include "core/status/StatusFeed.h"

namespace {

void Refuse(httplib::Response& res, int status, const std::string& sentence) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(sentence + "\n", "text/plain; charset=utf-8");
}

}  // namespace

StatusServer::StatusServer(SnapshotProvider provider, std::string version)
    : StatusServer(std::move(provider), std::move(version), Limits()) {}

StatusServer::StatusServer(SnapshotProvider provider, std::string version, Limits limits)
    : m_provider(std::move(provider)), m_version(std::move(version)), m_limits(limits) {}

// Destroying a joinable std::thread would end the process, so the thread is joined here first.
StatusServer::~StatusServer() { Stop(); }

// Takes the brackets off: "[::1]:8080" gives host "::1" and port 8080. On failure `port` is
// untouched, though `host` may already be overwritten.
bool StatusServer::ParseAddress(const std::string& text, std::string& host, int& port, std::string& why) {
    std::string portText;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            why = "'" + text + "' is not [IPv6]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        // First and last colon must be the same one: "::1:80" could be split in more than one way,
        // so an IPv6 host needs brackets.
        if (colon == std::string::npos || text.find(':') != colon) {
            why = "'" + text + "' is not HOST:PORT";
            return false;
        }
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    if (host.empty()) {
        why = "'" + text + "' names no host (use 127.0.0.1 for this machine only)";
        return false;
    }
    char* end = nullptr;
    errno = 0;
    // An empty port leaves `end` null, so the check below asks for emptiness before it reads *end.
    // "80x" stops at the x, and a number too big for a long shows in errno, which is cleared above
    // for that reason.
    const long value = portText.empty() ? -1 : std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || errno != 0 || value < 0 || value > 65535) {
        why = "'" + text + "': the port must be a number from 0 to 65535";
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

std::string StatusServer::Url() const {
    // After ParseAddress only a host that came in brackets can hold a colon. m_port is the bound
    // port, so an address with port 0 still yields a usable URL.
    const bool v6 = m_host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + m_host + "]" : m_host) + ":" + std::to_string(m_port);
}

bool StatusServer::Start(const std::string& address, std::string& error) {
    // A running server ends first: assigning to a joinable m_thread would end the process.
    Stop();
    int port = 0;
    if (!ParseAddress(address, m_host, port, error)) return false;

    auto server = std::make_unique<httplib::Server>();
    const Limits limits = m_limits;
    // Each event stream holds a worker for as long as it is watched: they get workers of their
    // own, so /healthz still answers with every watcher slot taken.
    const size_t workers = limits.workers + (m_page.feed ? StatusFeed::kMaxWatchers : 0);
    server->new_task_queue = [workers, limits] { return new BoundedTaskQueue(workers, limits.maxQueued); };
    // httplib takes seconds and microseconds: 2500 ms becomes 2 and 500000.
    server->set_read_timeout(limits.readTimeoutMs / 1000, (limits.readTimeoutMs % 1000) * 1000);
    server->set_write_timeout(limits.writeTimeoutMs / 1000, (limits.writeTimeoutMs % 1000) * 1000);
    server->set_keep_alive_max_count(1);
    server->set_keep_alive_timeout(1);
    server->set_payload_max_length(4096);
    // The library's default adds SO_REUSEPORT, which would let a second agent on this machine
    // share the port and answer for the first. SO_REUSEADDR alone still allows a quick restart.
    server->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    SnapshotProvider provider = m_provider;
    const std::string version = m_version;
    // The flag is still true after a Stop, including the one above, and would end each new event
    // stream at once.
    m_stopping->store(false);
    // The provider runs on a worker, possibly on several at once, so it has to allow concurrent
    // calls.
    server->Get("/healthz", [provider](const httplib::Request&, httplib::Response& res) {
        const HealthVerdict verdict = CheckHealth(provider(), AgentMetrics::SteadyNowMs());
        res.status = verdict.healthy ? 200 : 503;
        res.set_content(verdict.text + "\n", "text/plain; charset=utf-8");
    });
    server->Get("/metrics", [provider, version](const httplib::Request&, httplib::Response& res) {
        res.set_content(RenderMetrics(provider(), version, ResidentMemoryBytes()),
                        "text/plain; version=0.0.4; charset=utf-8");
    });
    if (m_page.feed) ServeWatchers(*server, provider);
    // Unknown paths get httplib's 404 with an empty body; other methods likewise.

    if (port == 0) {
        port = server->bind_to_any_port(m_host);
        if (port <= 0) {
            error = "cannot listen on " + address;
            return false;
        }
    } else if (!server->bind_to_port(m_host, port)) {
        error = "cannot listen on " + address + " (in use, or not an address of this machine)";
        return false;
    }
    m_port = port;
    // Kept only after a successful bind, so a failed Start leaves no server and no thread.
    m_server = std::move(server);
    httplib::Server* raw = m_server.get();
    // Signals are blocked before listening begins, because threads started from this one inherit
    // its mask.
    m_thread = std::thread([raw] {
        LeaveSignalsToTheLoop();
        BoundedTaskQueue::BlockBrokenPipeSignal();
        raw->listen_after_bind();
    });
    // A stop that came before the listening loop began would not end it.
    for (int i = 0; i < 200 && !raw->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

void StatusServer::Stop() {
    // The flag goes up first so that event streams let go of their workers. The join comes before
    // the reset because the thread uses the raw server pointer. With nothing running there is
    // nothing to end, so Stop may be called repeatedly.
    m_stopping->store(true);
    if (m_server) m_server->stop();
    if (m_thread.joinable()) m_thread.join();
    m_server.reset();
}

void StatusServer::ServeWatchers(httplib::Server& server, const SnapshotProvider& provider) {
    const PageOptions page = m_page;
    // The handlers keep this bare pointer, so the feed has to outlive the running server.
    StatusFeed* feed = page.feed;
    const bool loopback = StatusAccess::IsLoopbackHost(m_host) && !page.treatAsRemote;
    const std::string token = page.token;
    // Runs before routing, so with a feed the access rules cover /healthz and /metrics too.
    // Handled ends the request with the response set here; Unhandled passes it on to its route.
    server.set_pre_routing_handler([loopback, token](const httplib::Request& req, httplib::Response& res) {
        StatusAccess::Request request;
        request.path = req.path;
        request.authorization = req.get_header_value("Authorization");
        request.cookie = req.get_header_value("Cookie");
        request.queryToken = req.get_param_value("token");
        const StatusAccess::Decision decision = StatusAccess::Decide(loopback, token, request);
        if (decision.status != 200) {
            if (decision.status == 401) res.set_header("WWW-Authenticate", "Bearer");
            Refuse(res, decision.status, decision.message);
            return httplib::Server::HandlerResponse::Handled;
        }
        // Set before the redirect check, because the redirect has to carry the cookie.
        if (!decision.setCookie.empty()) res.set_header("Set-Cookie", decision.setCookie);
        if (decision.redirectHome) {
            // The token leaves the address bar and the history; the cookie carries it from here.
            res.status = 303;
            res.set_header("Location", "/");
            res.set_header("Cache-Control", "no-store");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    const std::string html = page.page;
    server.Get("/", [html](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");
        // Inline script and style are allowed because the page carries its own; 'self' lets it
        // reach the status, event and picture routes.
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                       "img-src 'self' blob:; connect-src 'self'; base-uri 'none'; form-action 'none'");
        res.set_content(html, "text/html; charset=utf-8");
    });
    server.Get("/api/status", [feed, provider](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        // Without the replace handler, dump throws on a string that is not valid UTF-8; here the
        // bad bytes become replacement characters.
        res.set_content(feed->Status(provider()).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                        "application/json");
    });
    server.Get("/screen.png", [feed](const httplib::Request&, httplib::Response& res) {
        const std::string display = feed->Display();
        // Having no display is a matter of configuration, hence 404; a display that cannot be
        // pictured now may work later, hence 503.
        if (display.empty()) {
            Refuse(res, 404,
                   "This agent runs no virtual display of its own (start it with --virtual-display, or set "
                   "<virtual_display>true</virtual_display> under <agent>), so there is no screen to show.");
            return;
        }
        const ScreenGrab::Picture picture = ScreenGrab::Grab(display);
        if (picture.png.empty()) {
            Refuse(res, 503, "The virtual display " + display + " could not be pictured: " + picture.error + ".");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(picture.png, "image/png");
    });
    const std::shared_ptr<std::atomic<bool>> stopping = m_stopping;
    const int waitMs = page.eventWaitMs;
    const int keepAliveMs = page.keepAliveMs;
    server.Get("/api/events", [feed, provider, stopping, waitMs, keepAliveMs](const httplib::Request&,
                                                                             httplib::Response& res) {
        std::shared_ptr<FeedSubscriber> watcher = feed->Subscribe(provider());
        if (!watcher) {
            Refuse(res, 503,
                   "Already " + std::to_string(StatusFeed::kMaxWatchers) +
                       " pages follow this agent live; close one of them and try again.");
            res.set_header("Retry-After", "30");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        auto idleMs = std::make_shared<int>(0);
        // httplib calls the first function again while it returns true; false ends the stream. The
        // second runs when the response is done, however it ended, and gives the slot back.
        res.set_chunked_content_provider(
            "text/event-stream",
            [watcher, stopping, waitMs, keepAliveMs, idleMs](size_t, httplib::DataSink& sink) {
                if (stopping->load()) return false;
                std::deque<std::string> frames = watcher->Take(waitMs);
                if (stopping->load() || watcher->Closed()) return false;
                if (frames.empty()) {
                    *idleMs += waitMs;
                    // With the default 1000 and 15000 ms, fourteen empty waits in a row write
                    // nothing and the fifteenth sends the comment line.
                    if (*idleMs < keepAliveMs) return true;
                    // Event-stream readers ignore a line that begins with a colon, so the page
                    // sees no event.
                    frames.push_back(": still here\n\n");
                }
                *idleMs = 0;
                // A watcher that does not read makes a write wait out the write timeout and fail:
                // the stream ends and its slot is free again.
                for (const std::string& frame : frames)
                    if (!sink.write(frame.data(), frame.size())) return false;
                return true;
            },
            [feed, watcher](bool) { feed->Unsubscribe(watcher); });
    });
}
