// fake-build-server: serves a scenario on 127.0.0.1 until SIGINT or SIGTERM.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "FakeBuildServer.h"

namespace {

// The caller picks the stream: stdout when help was asked for, stderr when the command line was
// wrong.
void Usage(std::FILE* out) {
    std::fprintf(
        out,
        "usage: fake-build-server --scenario FILE [--port N] [--record FILE.jsonl] [--answers FILE.jsonl]\n"
        "                         [--zip-dir DIR] [--checkout DIR]\n"
        "  --port N     port on 127.0.0.1; 0 (the default) picks a free one\n"
        "  --record F   write every request as one JSON line to F\n"
        "  --answers F  write every answer as it goes out as one JSON line to F, saying\n"
        "               whether its client was still there to hear it\n"
        "  --zip-dir D  save uploaded file parts into D\n"
        "  --checkout D make the scenario's checkout in D instead of its own path\n");
}

}  // namespace

// Reads the options, blocks the stop signals, starts the server and then sleeps until one of them
// arrives. The exit status is 0 after help or a signalled stop, 1 when loading or starting throws,
// and 2 for a bad command line.
int main(int argc, char** argv) {
    std::string scenarioPath;
    int port = 0;
    FakeBuildServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
        // Past the help check a value is required before the name is looked at, so an unknown
        // option in last place is reported as lacking one.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "fake-build-server: %s needs a value\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
        // The next argument is taken even if it looks like an option: "--record --port 80" records
        // to a file named "--port", then stops at "80". A repeated option keeps its last value.
        const std::string value = argv[++i];
        if (arg == "--scenario") {
            scenarioPath = value;
        } else if (arg == "--port") {
            char* end = nullptr;
            const long parsed = std::strtol(value.c_str(), &end, 10);
            // "80x" fails because end stops at the 'x'. Empty text needs its own test, since it
            // would parse as 0 with end at the terminator. Overflowing numbers are clamped by
            // strtol and fail the range check.
            if (value.empty() || *end != '\0' || parsed < 0 || parsed > 65535) {
                std::fprintf(stderr, "fake-build-server: bad port %s\n", value.c_str());
                return 2;
            }
            port = static_cast<int>(parsed);
        } else if (arg == "--record") {
            options.recordPath = value;
        } else if (arg == "--answers") {
            options.answerPath = value;
        } else if (arg == "--zip-dir") {
            options.zipDir = value;
        } else if (arg == "--checkout") {
            options.checkoutPath = value;
        } else {
            std::fprintf(stderr, "fake-build-server: unknown option %s\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }
    if (scenarioPath.empty()) {
        Usage(stderr);
        return 2;
    }

    // Blocked before any thread starts, so that only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a client that has hung up then returns an error instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        FakeBuildServer server(FakeBuildServer::LoadScenarioFile(scenarioPath), options);
        const int bound = server.Start(port);
        // The first line is what scripts wait for; the checkout's folder follows it.
        std::printf("listening on 127.0.0.1:%d\n", bound);
        if (!server.CheckoutPath().empty()) std::printf("checkout in %s\n", server.CheckoutPath().c_str());
        // Piped stdout is normally fully buffered, so without the flush a waiting script would see
        // nothing while sigwait blocks.
        std::fflush(stdout);
        int signal = 0;
        // A signal that came during startup is still pending and ends the wait at once.
        sigwait(&stopSignals, &signal);
        server.Stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-build-server: %s\n", e.what());
        return 1;
    }
    return 0;
}
