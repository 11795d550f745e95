// The HTTP layer against real loopback servers: what each operation returns and prints for
// answers and failures a build server or download host can produce.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/server/NetworkUtils.h"
#include "core/server/TransferAbort.h"
#include "support/TestSupport.h"

using testsupport::CaptureStdout;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// An httplib server on 127.0.0.1 with the routes the test installs.
class LocalServer {
  public:
    // The port is bound before the thread starts, so Url() is valid as soon as the constructor
    // returns. Handlers run on the server's threads and often capture a test's locals by
    // reference: declare those locals before the server, so that they outlive it.
    explicit LocalServer(const std::function<void(httplib::Server&)>& routes) {
        m_server.set_tcp_nodelay(true);
        // Routes are installed before listening begins, so no request can arrive while one is
        // still absent.
        routes(m_server);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        // Thrown before the thread exists, so there is nothing to join when the construction
        // fails.
        if (m_port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // A stop() that comes before the listening loop runs is lost.
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LocalServer() {
        // stop() makes the listening call return, and only then can join() finish. Without the
        // join, destroying a thread that is still joinable would terminate the program.
        m_server.stop();
        m_thread.join();
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

  private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

// Returns a TCP socket on the loopback address and stores its port in *port. The caller owns the
// descriptor and must close it. It is bound but not listening, which both users below rely on.
int BoundSocket(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port; getsockname then reads back which one it chose.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot bind a loopback socket");
    *port = ntohs(address.sin_port);
    return fd;
}

// A loopback port on which nothing listens.
std::string ClosedPortUrl(const std::string& path) {
    int port = 0;
    // The socket is bound only to learn a free port number and is closed at once. As nothing
    // listens there, a connection is refused right away instead of running into a time limit.
    close(BoundSocket(&port));
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Accepts connections in the kernel's backlog but never reads or answers: the silent server.
class SilentListener {
  public:
    SilentListener() {
        m_fd = BoundSocket(&m_port);
        // Without an accept the kernel still completes the handshake for connections in the
        // backlog. A client therefore connects and sends, then waits for a reply, so it is the
        // low-speed limit and not the connect limit that applies. A backlog of 16 has room for the
        // three parallel calls below.
        listen(m_fd, 16);
    }
    ~SilentListener() { Close(); }
    // Closing the listener resets the connections still waiting in its backlog.
    void Close() {
        if (m_fd >= 0) close(m_fd);
        // With -1 stored, the destructor does not close the descriptor a second time after the
        // watchdog has already closed it.
        m_fd = -1;
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

  private:
    int m_fd = -1;
    int m_port = 0;
};

// Records activity-log entries made on this thread.
class LogRecorder : public wxLog {
  public:
    // SetActiveTarget returns the target it replaces, and the destructor puts that one back.
    // Recorders must therefore end in the reverse order of their creation.
    LogRecorder() { m_previous = wxLog::SetActiveTarget(this); }
    ~LogRecorder() override { wxLog::SetActiveTarget(m_previous); }
    std::vector<std::pair<wxLogLevel, std::string>> entries;

  protected:
    // Overriding this step of wxLog gives the bare message before a time stamp is added, so tests
    // can compare the text exactly.
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
        entries.emplace_back(level, msg.utf8_string());
    }

  private:
    wxLog* m_previous = nullptr;
};

// The limits hold for the whole process, including transfers on other threads. The destructor sets
// the fixed values 30 and 120 seconds, not the ones it found, so an inner scope would not bring
// back the limits of an outer one.
class ScopedStallLimits {
  public:
    ScopedStallLimits(long connectSec, long lowSpeedSec) { SetTransferStallLimits(connectSec, lowSpeedSec); }
    ~ScopedStallLimits() { SetTransferStallLimits(30, 120); }
};

// Keeps the reports in order with repeats included, so a test can check both their course and
// their number.
class PercentRecorder : public DownloadProgressSink {
  public:
    void OnProgress(int percent) override { percents.push_back(percent); }
    std::vector<int> percents;
};

size_t CountOf(const std::string& text, const std::string& needle) {
    size_t count = 0;
    // The search goes on one character after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

std::string Bytes(size_t size) {
    std::string bytes(size, '\0');
    // The content is the same on each run and covers zero bytes too. i * 7 alone would repeat
    // every 256 bytes; the slow term i / 251 shifts it, so byte 0 is 0 but byte 256 is (1792 + 1)
    // & 0xFF = 1. A piece lost or sent twice thus shows in the comparison.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

}  // namespace

// A quitting build cycle elsewhere in this binary leaves transfers aborted.
class NetworkUtils : public ::testing::Test {
  protected:
    // The abort is a state of the whole process that lasts until it is reset, and while it is set
    // new transfers fail as well.
    void SetUp() override { ResetTransferAbort(); }
};

// One refused connection, three ways to report it: HttpGet returns the text and prints it, the
// content get returns nothing but prints and logs, and the form post returns nothing and prints a
// fixed line without the reason.
TEST_F(NetworkUtils, ClosedPortIsATransferFailureWithTheLibraryText) {
    const std::string url = ClosedPortUrl("/parallel/building?ip_address=A1");
    LogRecorder log;

    CaptureStdout getOut;
    const HttpResult result = HttpGet(url);
    // Each capture is read before the next one starts, so it holds the output of one call only.
    const std::string getLines = getOut.Text();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, "Couldn't connect to server");
    EXPECT_EQ(getLines, "curl failed |" + url + "|Couldn't connect to server\n");
    EXPECT_TRUE(log.entries.empty()) << "HttpGet leaves logging to its callers";

    CaptureStdout contentOut;
    EXPECT_EQ(GetUrlContentUsingCurl(url), "");
    EXPECT_EQ(contentOut.Text(), "curl failed Couldn't connect to server\n");
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].first, wxLOG_Message);
    EXPECT_EQ(log.entries[0].second, "curl failed: Couldn't connect to server");

    CaptureStdout postOut;
    EXPECT_EQ(PostMultipartForm(url, {{"a", "1"}}, nullptr), "");
    EXPECT_EQ(postOut.Text(), "ERROR: post result error\n");
}

TEST_F(NetworkUtils, AnyHttpStatusIsAnAnswerAndOnlyTheContentGetFollowsRedirects) {
    // The length is given because a constructor from a plain literal would stop at the first zero
    // byte and keep only "PK". The nine bytes are P, K, 0, 3, 0 and "tail".
    const std::string withZeros("PK\0\x03\0tail", 9);
    LocalServer server([&](httplib::Server& s) {
        // The redirect has a body of its own, which tells the two functions apart: HttpGet returns
        // "see /target", while the content get goes on to /target and returns "final".
        s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/target");
            res.set_content("see /target", "text/plain");
        });
        s.Get("/target", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("final", "text/plain");
        });
        s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("{\"error\":\"database down\"}", "application/json");
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("no such page", "text/plain");
        });
        s.Get("/binary", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(withZeros, "application/octet-stream");
        });
    });

    struct Row {
        std::string path;
        std::string httpGetBody;
        std::string contentBody;
    };
    const std::vector<Row> rows = {
        {"/moved", "see /target", "final"},
        {"/broken", "{\"error\":\"database down\"}", "{\"error\":\"database down\"}"},
        {"/missing", "no such page", "no such page"},
        {"/binary", withZeros, withZeros},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        CaptureStdout out;
        const HttpResult result = HttpGet(server.Url(row.path));
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.text, row.httpGetBody);
        // A body treated as a C string would come back from /binary with 2 bytes instead of 9.
        EXPECT_EQ(result.text.size(), row.httpGetBody.size());
        EXPECT_EQ(GetUrlContentUsingCurl(server.Url(row.path)), row.contentBody);
        EXPECT_EQ(out.Text(), "") << "an HTTP status is not a failure";
    }
}

TEST_F(NetworkUtils, MultipartPartsGoOutInListOrderWithTheFileLast) {
    struct SeenPart {
        std::string name, filename, contentType, data;
    };
    std::mutex mutex;
    std::vector<SeenPart> seen;
    std::string contentTypeHeader;
    LocalServer server([&](httplib::Server& s) {
        // The reader form hands over the parts in the order they arrive. The ready-made req.files
        // is a map sorted by name, which would hide the very order this test is about.
        s.Post("/upload", [&](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
            std::lock_guard<std::mutex> lock(mutex);
            contentTypeHeader = req.get_header_value("Content-Type");
            reader(
                [&](const httplib::MultipartFormData& header) {
                    seen.push_back({header.name, header.filename, header.content_type, ""});
                    return true;
                },
                [&](const char* data, size_t length) {
                    // Called as often as data arrives, so the 70000 bytes of the file may come in
                    // several pieces, each added to the part whose header was seen last.
                    seen.back().data.append(data, length);
                    return true;
                });
            res.set_content("OK", "text/plain");
        });
    });
    TempDir dir;
    const std::string zipBytes = Bytes(70000);
    WriteFile(dir / "shots.zip", zipBytes);
    const FormFile file{"screenshot_zip", dir / "shots.zip", "application/zip"};

    // Names chosen so that sorting them would change the order.
    const std::vector<FormField> fields = {{"c", "first"}, {"a", "line1\nline2 & <xml/>"}, {"b", "Prüfung"}};
    EXPECT_EQ(PostMultipartForm(server.Url("/upload"), fields, &file), "OK");

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(contentTypeHeader.rfind("multipart/form-data", 0), 0u) << contentTypeHeader;
    // Three fields and the file make four parts. The check is fatal because seen[3] is read below.
    ASSERT_EQ(seen.size(), 4u);
    for (size_t i = 0; i < fields.size(); ++i) {
        SCOPED_TRACE(fields[i].name);
        EXPECT_EQ(seen[i].name, fields[i].name);
        EXPECT_EQ(seen[i].data, fields[i].value);
        EXPECT_EQ(seen[i].filename, "");
    }
    EXPECT_EQ(seen[3].name, "screenshot_zip");
    // Only the last component of the path is sent as the file name, not the temporary folder.
    EXPECT_EQ(seen[3].filename, "shots.zip");
    EXPECT_EQ(seen[3].contentType, "application/zip");
    // Compared as a truth value, so that a failure prints the size and not 70000 bytes of binary
    // data.
    EXPECT_TRUE(seen[3].data == zipBytes)
        << "file part differs from the file (" << seen[3].data.size() << " bytes)";
}

TEST_F(NetworkUtils, DownloadOfAKnownSizeReportsRisingPercentagesToOneHundred) {
    const std::string payload = Bytes(1500000);
    LocalServer server([&](httplib::Server& s) {
        s.Get("/release.dmg", [&](const httplib::Request&, httplib::Response& res) {
            // set_content announces the length of the body, and a percentage can only be worked
            // out from a known total.
            res.set_content(payload, "application/octet-stream");
        });
    });
    TempDir dir;
    WriteFile(dir / "release.dmg", "old content that must be replaced, longer than nothing");
    PercentRecorder sink;

    CaptureStdout out;
    DownloadToFile(server.Url("/release.dmg"), dir / "release.dmg", &sink);
    const std::string lines = out.Text();

    EXPECT_TRUE(ReadFile(dir / "release.dmg") == payload);
    ASSERT_FALSE(sink.percents.empty());
    EXPECT_EQ(sink.percents.back(), 100);
    for (size_t i = 0; i < sink.percents.size(); ++i) {
        EXPECT_GE(sink.percents[i], 0);
        EXPECT_LE(sink.percents[i], 100);
        if (i > 0) {
            // Equal neighbours are allowed: several reports may fall within the same percent, but
            // none may go back.
            EXPECT_GE(sink.percents[i], sink.percents[i - 1]) << "at report " << i;
        }
    }
    // A floating-point 1500000 printed with the stream's default six digits becomes 1.5e+06. The
    // line is matched character for character with what the download prints.
    EXPECT_NE(lines.find("Downlaod progress: 1.5e+06 | 1.5e+06 = > 100\n"), std::string::npos) << lines;
    EXPECT_EQ(CountOf(lines, "Download OK\n"), 1u);
    // "Download OK" and its newline are 12 characters, so a distance of 12 from the end means that
    // nothing follows.
    EXPECT_EQ(lines.size() - lines.rfind("Download OK\n"), 12u) << "Download OK is the last line";
    EXPECT_EQ(CountOf(lines, "Downlaod progress: "), sink.percents.size());
}

TEST_F(NetworkUtils, DownloadWithoutAnnouncedSizeReportsNoProgress) {
    const std::string payload = Bytes(200000);
    LocalServer server([&](httplib::Server& s) {
        s.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
                    // offset is the number of bytes sent so far. 200000 bytes go out as 12 pieces
                    // of 16384 and one of 3392; the next call finds nothing left and ends the
                    // chunked answer.
                    if (offset < payload.size())
                        sink.write(payload.data() + offset, std::min<size_t>(16384, payload.size() - offset));
                    else
                        sink.done();
                    return true;
                });
        });
    });
    TempDir dir;
    PercentRecorder sink;
    CaptureStdout out;
    DownloadToFile(server.Url("/stream"), dir / "file", &sink);
    EXPECT_EQ(out.Text(), "Download OK\n");
    EXPECT_TRUE(sink.percents.empty());
    EXPECT_TRUE(ReadFile(dir / "file") == payload);
}

TEST_F(NetworkUtils, DownloadIntoAnUnwritablePathSendsNoRequest) {
    std::atomic<int> requests{0};
    LocalServer server([&](httplib::Server& s) {
        s.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.set_content("data", "text/plain");
        });
    });
    TempDir dir;
    PercentRecorder sink;
    CaptureStdout out;
    DownloadToFile(server.Url("/file"), dir / "no-such-folder/file", &sink);
    const std::string lines = out.Text();
    // The target is opened before the transfer starts, so a missing folder costs no request.
    EXPECT_EQ(requests.load(), 0);
    EXPECT_TRUE(sink.percents.empty());
    EXPECT_NE(lines.find("cannot open file " + (dir / "no-such-folder/file")), std::string::npos) << lines;
}

TEST_F(NetworkUtils, ASilentServerIsGivenUpAfterTheStallLimit) {
    ScopedStallLimits limits(5, 1);
    SilentListener silent;
    const std::string url = silent.Url("/parallel/building?ip_address=A1");
    using Clock = std::chrono::steady_clock;

    // Run side by side to keep the test short. The POST takes longer: the bytes it sent count
    // as speed until they fall out of the library's averaging window (about five seconds).
    HttpResult result;
    // The start values differ from the expected empty string, so a call that never stored its
    // result would be noticed.
    std::string content = "unset";
    std::string response = "unset";
    double getSeconds = 0, contentSeconds = 0, postSeconds = 0;
    auto timed = [](double& seconds, const std::function<void()>& call) {
        // call is copied into the thread because the parameter ends when timed() returns; seconds
        // stays a reference to the caller's variable, which is read only after the join.
        return std::thread([&seconds, call] {
            const auto start = Clock::now();
            call();
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
        });
    };
    // Without a working limit the calls would wait forever; fail instead of hanging the run.
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(doneMutex);
        // wait_for gives false only if 20 seconds pass without done being set. Closing the
        // listener then resets the waiting connections, so the calls end and the checks below
        // fail.
        if (!doneChanged.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) silent.Close();
    });
    CaptureStdout out;
    std::vector<std::thread> calls;
    calls.push_back(timed(getSeconds, [&] { result = HttpGet(url); }));
    calls.push_back(timed(contentSeconds, [&] { content = GetUrlContentUsingCurl(url); }));
    calls.push_back(timed(postSeconds, [&] { response = PostMultipartForm(url, {{"a", "1"}}, nullptr); }));
    for (std::thread& call : calls) call.join();
    {
        // done changes under the mutex, so the watchdog cannot test it, miss the notification and
        // sleep on for the full 20 seconds.
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
    }
    doneChanged.notify_all();
    watchdog.join();
    const std::string lines = out.Text();

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, "Timeout was reached");
    EXPECT_EQ(content, "");
    EXPECT_EQ(response, "");
    // The three calls share one captured output and finish in no fixed order, so each line is
    // counted on its own instead of comparing the whole text.
    for (const std::string& line :
         {"curl failed |" + url + "|Timeout was reached\n", std::string("curl failed Timeout was reached\n"),
          std::string("ERROR: post result error\n")})
        EXPECT_EQ(CountOf(lines, line), 1u) << line << " in:\n" << lines;
    EXPECT_GE(getSeconds, 0.9);
    // 4 seconds lies below the connect limit of 5, so a call that ends in time was stopped by the
    // low-speed limit of 1 second.
    EXPECT_LT(getSeconds, 4.0);
    EXPECT_GE(contentSeconds, 0.9);
    EXPECT_LT(contentSeconds, 4.0);
    EXPECT_GE(postSeconds, 0.9);
    EXPECT_LT(postSeconds, 12.0);
}

TEST_F(NetworkUtils, AbortEndsATransferThatIsWaitingForAnAnswer) {
    // The stall limit only bounds the test if the abort does not work.
    ScopedStallLimits limits(5, 10);
    SilentListener silent;
    LocalServer server([](httplib::Server& s) {
        s.Get("/ok",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
    });
    HttpResult result;
    const auto start = std::chrono::steady_clock::now();
    CaptureStdout out;
    std::thread worker([&] { result = HttpGet(silent.Url("/parallel/building")); });
    // Gives the worker time to connect and start waiting, so that the abort meets a running
    // transfer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    AbortTransfers();
    worker.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const HttpResult afterAbort = HttpGet(server.Url("/ok"));
    ResetTransferAbort();
    const HttpResult afterReset = HttpGet(server.Url("/ok"));
    out.Text();

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
    // 3 seconds is less than both limits set above, 5 and 10, so neither of them can have ended
    // the transfer.
    EXPECT_LT(seconds, 3.0);
    EXPECT_FALSE(afterAbort.ok) << "transfers started after the abort end too";
    EXPECT_TRUE(afterReset.ok);
    EXPECT_EQ(afterReset.text, "fine");
}

TEST_F(NetworkUtils, ASlowButMovingDownloadOutlastsTheStallLimit) {
    ScopedStallLimits limits(5, 1);
    const std::string payload = Bytes(5000);
    LocalServer server([&](httplib::Server& s) {
        s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(payload.size(), "application/octet-stream",
                                     [&](size_t offset, size_t, httplib::DataSink& sink) {
                                         // Five pieces of 1000 bytes, each after 400 ms, take
                                         // about 2 seconds in all. No gap reaches the stall limit
                                         // of 1 second, though the whole transfer lasts longer
                                         // than that.
                                         std::this_thread::sleep_for(std::chrono::milliseconds(400));
                                         sink.write(payload.data() + offset,
                                                    std::min<size_t>(1000, payload.size() - offset));
                                         return true;
                                     });
        });
    });
    TempDir dir;
    PercentRecorder sink;
    const auto start = std::chrono::steady_clock::now();
    CaptureStdout out;
    DownloadToFile(server.Url("/slow"), dir / "file", &sink);
    out.Text();
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.5)
        << "the transfer must have run longer than the stall limit";
    EXPECT_TRUE(ReadFile(dir / "file") == payload);
    ASSERT_FALSE(sink.percents.empty());
    EXPECT_EQ(sink.percents.back(), 100);
}

TEST_F(NetworkUtils, ConcurrentCallsKeepTheirOwnBodies) {
    LocalServer server([](httplib::Server& s) {
        s.Get(R"(/echo/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            // Length and ending both depend on the number: 302 gives 1302 times "x" and then
            // "302". A body that reached the wrong caller or was mixed with another would differ.
            res.set_content(std::string(1000 + std::stoi(req.matches[1].str()), 'x') + req.matches[1].str(),
                            "text/plain");
        });
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Each thread has its own range, 0 to 24 for the first and 300 to 324 for the
                // last, so no two threads ask for the same body.
                const std::string n = std::to_string(t * 100 + i);
                const std::string want = std::string(1000 + std::stoi(n), 'x') + n;
                const HttpResult result = HttpGet(server.Url("/echo/" + n));
                const std::string content = GetUrlContentUsingCurl(server.Url("/echo/" + n));
                if (!result.ok || result.text != want || content != want) ++wrong;
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A server that sends its answer one byte at a time stays above the stall limit; only the overall
// deadline ends such a GET, so a build check cannot hold a poll for minutes.
TEST_F(NetworkUtils, ADripFedGetEndsAtTheRequestDeadline) {
    std::atomic<bool> stop{false};
    LocalServer server([&](httplib::Server& s) {
        s.Get("/parallel/building", [&](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
                // One byte goes out about every 500 ms. The wait is cut into steps of 100 ms so
                // that the handler notices stop quickly and the server can shut down.
                for (int i = 0; i < 5 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return !stop && sink.write("x", 1);
            });
        });
    });
    // The deadline applies to each request by itself. The two GETs run one after the other and
    // take about 1.5 seconds each, hence the lower limit of 2.8 for both together.
    SetRequestDeadlineMs(1500);
    CaptureStdout out;
    const auto start = std::chrono::steady_clock::now();
    const HttpResult result = HttpGet(server.Url("/parallel/building"));
    const std::string content = GetUrlContentUsingCurl(server.Url("/parallel/building"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The deadline is shared by the whole process and is set back by hand, before the checks, so
    // later tests do not run with 1.5 seconds.
    SetRequestDeadlineMs(60000);
    stop = true;
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, "Timeout was reached");
    // At two bytes a second no more than about three can arrive by the deadline. Either that
    // partial text or an empty string is accepted.
    EXPECT_LE(content.size(), 4u);
    EXPECT_GE(seconds, 2.8);
    EXPECT_LT(seconds, 8.0);
}

TEST(RetryAfter, SecondsOrAnHttpDate) {
    // The current time is passed in, so the date rows do not depend on the clock: 12:00:30 less
    // 12:00:00 gives 30.
    const long long now = 1765800000;  // 2025-12-15 12:00:00 UTC
    struct Row {
        const char* value;
        // 0 means that the wait is already over, as for a past date, and -1 that there is no
        // usable value. A negative number counts as unusable and is not raised to 0, while one too
        // large for the type is capped at 999999999.
        long expected;
    } rows[] = {
        {"120", 120},
        {" 7 ", 7},
        {"0", 0},
        {"Mon, 15 Dec 2025 12:00:30 GMT", 30},
        {"Mon, 15 Dec 2025 11:00:00 GMT", 0},  // already past
        {"", -1},
        {"soon", -1},
        {"-5", -1},
        {"99999999999999999999", 999999999},
    };
    for (const Row& row : rows) EXPECT_EQ(ParseRetryAfter(row.value, now), row.expected) << row.value;
}

// The file part is streamed from the descriptor: the server gets every byte, even after the name is
// gone; the answer carries the status, a redirect's target (not followed) and Retry-After.
TEST_F(NetworkUtils, StreamedPostTellsStatusTargetAndRetryAfter) {
    std::mutex mutex;
    std::string received;
    int followed = 0;
    LocalServer server([&](httplib::Server& s) {
        s.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& [name, file] : req.files)
                if (name == "screenshot_zip") received = file.content;
            // A client that follows a 307 repeats the POST at the new address, which the counter
            // in /elsewhere would show.
            res.status = 307;
            res.set_header("Location", "/elsewhere");
            res.set_header("Retry-After", "42");
            res.set_content("moved", "text/plain");
        });
        s.Post("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex);
            ++followed;
            res.set_content("OK", "text/plain");
        });
    });
    TempDir dir;
    // The odd 17 bytes make the last piece a short one, so a stream sent only in full blocks would
    // lose its end.
    const std::string bytes = Bytes(3 * 1024 * 1024 + 17);
    WriteFile(dir / "z.zip", bytes);
    const int fd = open((dir / "z.zip").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Only the name goes; the data stays readable through the open descriptor until it is closed.
    unlink((dir / "z.zip").c_str());
    FormStream zip{"screenshot_zip", "screenshots.zip", "application/zip", fd, static_cast<long long>(bytes.size())};
    const PostAnswer answer = PostMultipartFormAnswer(server.Url("/report"), {{"spec_id", "1"}}, &zip, 20000, nullptr);
    // A second attempt from the same descriptor sends the same bytes.
    const PostAnswer again = PostMultipartFormAnswer(server.Url("/report"), {{"spec_id", "1"}}, &zip, 20000, nullptr);
    // The descriptor still belongs to the test after both posts. It is closed before the first
    // fatal check, so an early return does not leave it open.
    close(fd);
    ASSERT_TRUE(answer.transferred) << answer.error;
    EXPECT_EQ(answer.status, 307);
    EXPECT_EQ(answer.body, "moved");
    // The header holds only the path "/elsewhere"; the answer gives it back as a full address on
    // the same server.
    EXPECT_EQ(answer.location, server.Url("/elsewhere"));
    EXPECT_EQ(answer.retryAfterSec, 42);
    EXPECT_EQ(again.status, 307);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(received == bytes) << received.size() << " bytes received";
    EXPECT_EQ(followed, 0);
}
