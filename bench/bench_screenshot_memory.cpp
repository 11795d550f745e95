// Peak resident memory while the agent packs and posts large screenshots: ten 190 MiB PNGs (random
// bytes, so deflate cannot shrink them) zipped, posted to a loopback server that reads and discards,
// kept in the outbox and sent again from it. The figures are this process's peak (getrusage), which
// includes the loopback server; it keeps nothing of what it reads.
//   bench_screenshot_memory [count] [MiB each] [cap MiB]   (default 10 190 4000)
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>
#include <wx/init.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/delivery/Outbox.h"
#include "core/delivery/ResultSender.h"
#include "core/results/ResultArtifacts.h"

namespace {

double PeakMiB() {
    // Linux gives ru_maxrss in KiB, hence the division. It is a high-water mark that never falls,
    // so a later figure includes every earlier step, and only a rise between two figures shows
    // what a step added.
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Writes the file one block at a time and reuses that block, so making a 190 MiB file adds about 1
// MiB to the peak being measured. The same seed gives the same bytes. Returns false when opening,
// writing or closing fails.
bool WriteNoise(const std::string& path, int mib, uint64_t seed) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    // The shifts and XORs below would stay at zero for ever from a zero state; the added 1 makes
    // seed 0, used for the first file, start from x = 1.
    uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    bool ok = true;
    for (int i = 0; i < mib && ok; ++i) {
        for (uint64_t& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        ok = std::fwrite(block.data(), 8, block.size(), out) == block.size();
    }
    // fclose stands first so that the file is closed even after a failed write; it also reports
    // data that could not be flushed.
    return std::fclose(out) == 0 && ok;
}

// Receives the sender's callbacks and lets main wait for them. The mutex guards the outcomes
// vector, so a callback may come from another thread than the waiting one.
class Outcomes : public DeliveryListener, public OutcomeListener {
  public:
    void OnDeliveryLog(const std::string& level, const std::string& text) override {
        std::printf("  [%s] %s\n", level.c_str(), text.c_str());
    }
    void OnResultHandled(uint64_t, DeliveryOutcome outcome) override {
        std::lock_guard<std::mutex> lock(mutex);
        outcomes.push_back(outcome);
        changed.notify_all();
    }
    void OnOutboxCount(int) override {}
    bool WaitFor(size_t count, int seconds) {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is checked before sleeping, so an outcome that arrived earlier still
        // counts. Outcomes are never removed, so count is a total since construction; the result
        // is false if it is not reached in time.
        return changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return outcomes.size() >= count; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DeliveryOutcome> outcomes;
};

}  // namespace

int main(int argc, char** argv) {
    // Keeps wxWidgets initialised until main returns, on the early error return too.
    wxInitializer wx;
    const int count = argc > 1 ? std::atoi(argv[1]) : 10;
    const int mib = argc > 2 ? std::atoi(argv[2]) : 190;
    const int capMiB = argc > 3 ? std::atoi(argv[3]) : 4000;
    char folderTemplate[] = "/tmp/bench-screenshots-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    const std::string folder = mkdtemp(folderTemplate);
    std::vector<std::string> shots;
    for (int i = 0; i < count; ++i) {
        shots.push_back(folder + "/shot-" + std::to_string(i) + ".png");
        if (!WriteNoise(shots.back(), mib, static_cast<uint64_t>(i))) {
            std::fprintf(stderr, "cannot write %s\n", shots.back().c_str());
            return 1;
        }
    }
    std::printf("screenshots: %d x %d MiB, cap %d MiB\n", count, mib, capMiB);
    std::printf("peak_rss_mib_before=%.1f\n", PeakMiB());

    auto start = std::chrono::steady_clock::now();
    ScreenshotLimits limits;
    // Widened before multiplying: the default 4000 MiB is 4,194,304,000 bytes, more than an int
    // holds. The default ten files of 190 MiB make 1900 MiB and fit under it.
    limits.maxTotalBytes = static_cast<int64_t>(capMiB) * 1024 * 1024;
    const std::string zipPath = folder + "/screenshots.zip";
    const ScreenshotZip zip = PackScreenshots(shots, zipPath, limits, [](const std::string& w) {
        std::printf("  [WARN] %s\n", w.c_str());
    });
    std::printf("zip_ok=%d packed=%zu left_out=%zu zip_seconds=%.1f peak_rss_mib_after_zip=%.1f\n", zip.ok ? 1 : 0,
                zip.packed.size(), zip.overTotal.size() + zip.tooLarge.size(), Seconds(start), PeakMiB());

    // Atomic because the request handler updates both counters on the server's threads while main
    // reads them.
    std::atomic<long long> received{0};
    std::atomic<int> posts{0};
    httplib::Server server;
    // The content reader hands over the body in pieces that are counted and dropped. Build 7 in
    // the path has to match the number given to MakeResultForm, or the post would not reach this
    // handler.
    server.Post("/parallel/builds/7/report_test_result",
                [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
                    reader([](const httplib::MultipartFormData&) { return true; },
                           [&](const char*, size_t length) {
                               received += static_cast<long long>(length);
                               return true;
                           });
                    // The first answer asks for later, so the result goes through the outbox too.
                    if (posts++ == 0) {
                        // The body has been read in full by now, so the refused post adds to
                        // received just as the accepted one does.
                        res.status = 503;
                        res.set_header("Retry-After", "1");
                        res.set_content("busy", "text/plain");
                    } else {
                        res.set_content("OK", "text/plain");
                    }
                });
    // Binding first makes the port known before the thread blocks in listen_after_bind.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    AgentSettings settings;
    settings.url = "http://127.0.0.1:" + std::to_string(port);
    settings.name = "bench";
    Outcomes outcomes;
    ResultSender::Options options;
    options.retryWaitMs = 10;
    options.firstResendMs = 10;
    // This is ten minutes, against waits of 10 ms above, for a body of about 1900 MiB with the
    // defaults.
    options.attemptDeadlineMs = 600000;
    start = std::chrono::steady_clock::now();
    {
        ResultSender sender(folder + "/outbox", outcomes, options);
        // Set before Start, so that no outcome can come before the listener is in place.
        sender.SetOutcomeListener(&outcomes);
        sender.Start();
        ResultForm form = MakeResultForm(settings, 7, 1, "spec/big_spec.rb", "<testsuite/>", zipPath);
        sender.Submit(std::move(form));
        // The clean-up after the outcome deletes the zip in the results folder, as the cycle does.
        const bool handled = outcomes.WaitFor(1, 900);
        unlink(zipPath.c_str());
        // The resend from the outbox, with the zip kept beside the entry.
        Outbox box(folder + "/outbox");
        // Polls for at most 9000 x 100 ms, or 15 minutes, and goes on to print the figures even if
        // an entry is still waiting.
        for (int i = 0; i < 9000 && box.Count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::printf("handled=%d kept_then_resent=%d posts=%d bytes_received=%lld post_seconds=%.1f\n", handled ? 1 : 0,
                    box.Count() == 0 ? 1 : 0, posts.load(), received.load(), Seconds(start));
        // The sender is stopped and destroyed while the server and the listener object it uses
        // still exist.
        sender.Stop();
    }
    // Ends listen_after_bind; without it the join below would wait for ever.
    server.stop();
    listener.join();
    // The target is printed and not checked: the exit status depends on the clean-up alone.
    std::printf("peak_rss_mib=%.1f (target <= 150)\n", PeakMiB());
    std::string cleanup = "rm -rf '" + folder + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
